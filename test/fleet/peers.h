// The real programs the agent's fleet features talk to, run by the tests on
// their own files: rsyslogd with the README's input lines on a socket in a
// temporary folder, writing what it parses into a file of its own; the
// Prometheus text parser of python3-prometheus-client; logrotate with its own
// state file; systemd-analyze verify.
#ifndef TEST_FLEET_PEERS_H
#define TEST_FLEET_PEERS_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace fleet_test {

using namespace std::chrono_literals;

// The indented configuration block of the README that begins with the line
// starting with first (its four-blank indent taken off), up to the line that
// starts with stop (excluded) or the block's end.
std::string readme_block(const std::string &first, const std::string &stop = "");

// One message as rsyslog parsed it.
struct SyslogMessage {
	std::string app, procid, msgid, structured, msg;
	int pri = -1;
	double stamp = 0;	// its time stamp, seconds since the epoch; 0 when none
};

// rsyslogd -n on its own configuration: the README's imuxsock input on
// <dir>/syslog.sock, and a ruleset "diagmond" that writes every parsed field
// into <dir>/received. Stopped by pid when the object goes.
class Rsyslog {
public:
	explicit Rsyslog(const ts::TempDir &dir);
	// rsyslogd -n on the configuration conf in <dir>/name, up once ready()
	// holds; its work directory is that folder.
	Rsyslog(const ts::TempDir &dir, const std::string &name, const std::string &conf,
		const std::function<bool()> &ready);
	const std::string &folder() const { return dir_; }
	~Rsyslog();
	const std::string &socket() const { return socket_; }
	bool start();	// false when the socket did not appear
	void stop();	// SIGTERM by pid; waits for its end
	std::vector<SyslogMessage> received() const;
	// Waits until pred holds for the messages received.
	bool wait_for(const std::function<bool(const std::vector<SyslogMessage> &)> &pred,
		      std::chrono::milliseconds timeout = 10s) const;

private:
	std::string dir_, socket_, conf_, out_, pidfile_;
	std::function<bool()> ready_;
	std::unique_ptr<ts::BackgroundProcess> process_;
};

// Every sample of a Prometheus text file as the real parser reads it:
// "name{label="value",...}" (labels sorted) to its value. Empty with the
// parser's error in *error when the file does not parse.
std::map<std::string, double> parse_prometheus(const std::string &path, std::string *error);
// The name of a test's series of family in those samples: family{test="test"}.
std::string test_series(const std::string &family, const std::string &test);
// How many tests have a kiv_test_last_success series (before any lookup with
// [] adds one).
int tests_shown(const std::map<std::string, double> &samples);

// A TCP port on 127.0.0.1 that nobody listens on now.
int free_tcp_port();
// Whether something listens on that port of 127.0.0.1.
bool tcp_listening(int port);

// The environment's full path of a peer program, "" when it is missing.
std::string peer_program(const std::string &name);

}  // namespace fleet_test

#endif
