/*
 * Runs the outside programs that the fleet tests measure the agent against, and turns their output
 * into values a test can compare. An Rsyslog constructor only writes a configuration; start()
 * launches the daemon and waits until it is ready, received() reads the output file afresh on each
 * call, and stop() ends the process. The output template in the first constructor and
 * split_received() have to agree on the order of fields and the separator. Metrics go through a
 * python3 process instead, whose printed lines become map keys in the form that test_series()
 * builds.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fleet_test {

namespace {

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// Seconds since the epoch of an RFC 3339 time stamp as rsyslog gives it
// ("2027-01-03T02:24:32.123456+00:00" or "...Z"), 0 when it is none.
double rfc3339_seconds(const std::string &text)
{
	// Zeroed because strptime sets only the fields it parses; timegm then reads them as UTC,
	// whatever the host's time zone.
	struct tm tm = {};
	const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
	if (rest == nullptr)
		return 0;
	double seconds = (double)timegm(&tm);
	if (*rest == '.') {
		char *end;
		seconds += strtod(rest, &end);
		rest = end;
	}
	int hours, minutes;
	// A zone ahead of UTC is subtracted: 02:24:32+01:00 loses 3600 seconds and gives 01:24:32 UTC,
	// while -05:00 adds 18000.
	if ((*rest == '+' || *rest == '-') && sscanf(rest + 1, "%2d:%2d", &hours, &minutes) == 2)
		seconds -= (*rest == '-' ? -1 : 1) * (hours * 3600.0 + minutes * 60.0);
	else if (*rest != 'Z')
		return 0;
	return seconds;
}

// Splits a received line "STAMP|APP|PROCID|MSGID|PRI|SD|MSG" (only the
// message may hold the separator).
bool split_received(const std::string &line, SyslogMessage *m)
{
	size_t stamp_end = line.find('|');
	if (stamp_end == std::string::npos)
		return false;
	m->stamp = rfc3339_seconds(line.substr(0, stamp_end));
	std::vector<std::string> parts;
	size_t at = stamp_end + 1;
	for (int i = 0; i < 4; i++) {
		size_t bar = line.find('|', at);
		if (bar == std::string::npos)
			return false;
		parts.push_back(line.substr(at, bar - at));
		at = bar + 1;
	}
	// The structured data ends at the first "]|" that is not escaped.
	size_t end = std::string::npos;
	// A backslash skips the byte after it, so "\]|" inside a value does not end the field. A lone
	// "-" counts as the whole field only at its very start. end is left on the separator, which
	// belongs to neither part.
	for (size_t i = at; i + 1 < line.size(); i++) {
		if (line[i] == '\\') {
			i++;
			continue;
		}
		if (line[i] == ']' && line[i + 1] == '|') {
			end = i + 1;
			break;
		}
		if (line[i] == '-' && i == at && line[i + 1] == '|') {
			end = i + 1;
			break;
		}
	}
	if (end == std::string::npos)
		return false;
	m->app = parts[0];
	m->procid = parts[1];
	m->msgid = parts[2];
	m->pri = std::stoi(parts[3]);
	m->structured = line.substr(at, end - at);
	m->msg = line.substr(end + 1);
	return true;
}

}  // namespace

// Returns the README's indented lines from the one starting with first, without their four-space
// indent. The block ends before a line starting with stop, or at any line not indented, a blank
// one included. An empty stop sets no such limit, and no match gives an empty string.
std::string readme_block(const std::string &first, const std::string &stop)
{
	std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/README.md");
	std::string block, line;
	bool in_block = false;
	while (std::getline(in, line)) {
		if (!in_block) {
			in_block = line.rfind("    " + first, 0) == 0;
			if (!in_block)
				continue;
		} else if (line.rfind("    ", 0) != 0 || (!stop.empty() && line.rfind("    " + stop, 0) == 0)) {
			break;
		}
		block += line.substr(4) + "\n";
	}
	return block;
}

std::string peer_program(const std::string &name)
{
	for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
		if (access((std::string(dir) + name).c_str(), X_OK) == 0)
			return std::string(dir) + name;
	return "";
}

Rsyslog::Rsyslog(const ts::TempDir &dir)
	: dir_(dir.file("rsyslog")),
	  socket_(dir_ + "/syslog.sock"),
	  conf_(dir_ + "/rsyslog.conf"),
	  out_(dir_ + "/received"),
	  pidfile_(dir_ + "/rsyslogd.pid")
{
	std::string input = readme_block("input(type=\"imuxsock\"", "ruleset(");
	const std::string readme_socket = "/run/diagmond/syslog.sock";
	size_t at = input.find(readme_socket);
	if (input.empty() || at == std::string::npos)
		throw std::runtime_error("the README gives no imuxsock input on " + readme_socket);
	// The test's own socket path replaces the README's, so the documented input is what runs, but
	// inside the temporary folder.
	input.replace(at, readme_socket.size(), socket_);
	// Not the host's /dev/log: only the README's socket.
	dir.write("rsyslog/rsyslog.conf",
		  "global(workDirectory=\"" + dir_ + "\")\n"
		  "module(load=\"imuxsock\" SysSock.Use=\"off\")\n" +
			  input +
			  "template(name=\"fields\" type=\"string\"\n"
			  "  string=\"%timestamp:::date-rfc3339%|%app-name%|%procid%|%msgid%|%pri%|%structured-data%|%msg%\\n\")\n"
			  "ruleset(name=\"diagmond\") {\n"
			  "  action(type=\"omfile\" File=\"" + out_ + "\" Template=\"fields\")\n"
			  "}\n");
}

// socket_ stays empty here, so ready has to be callable: start() would otherwise wait for an empty
// path, which never exists.
Rsyslog::Rsyslog(const ts::TempDir &dir, const std::string &name, const std::string &conf,
		 const std::function<bool()> &ready)
	: dir_(dir.file(name)), conf_(dir_ + "/rsyslog.conf"), pidfile_(dir_ + "/rsyslogd.pid"), ready_(ready)
{
	dir.write(name + "/rsyslog.conf", "global(workDirectory=\"" + dir_ + "\")\n" + conf);
}

Rsyslog::~Rsyslog()
{
	stop();
}

bool Rsyslog::start()
{
	// Ends an earlier process first, so start() also serves as a restart.
	stop();
	process_ = std::make_unique<ts::BackgroundProcess>(
		std::vector<std::string>{peer_program("rsyslogd"), "-n", "-f", conf_, "-i", pidfile_});
	return ts::wait_until([&] { return ready_ ? ready_() : exists(socket_); });
}

void Rsyslog::stop()
{
	if (process_ == nullptr)
		return;
	process_->stop(SIGTERM);
	process_.reset();
	// It removes its socket as it ends.
	if (!socket_.empty())
		ts::wait_until([&] { return !exists(socket_); }, 5s);
}

std::vector<SyslogMessage> Rsyslog::received() const
{
	std::vector<SyslogMessage> messages;
	std::istringstream in(ts::read_file(out_));
	for (std::string line; std::getline(in, line);) {
		SyslogMessage m;
		// A line that does not split is kept whole under "?" fields, so a test sees it rather than
		// missing a message.
		if (split_received(line, &m))
			messages.push_back(m);
		else
			messages.push_back(SyslogMessage{"?", "?", "?", "?", line, -1});
	}
	return messages;
}

bool Rsyslog::wait_for(const std::function<bool(const std::vector<SyslogMessage> &)> &pred,
		       std::chrono::milliseconds timeout) const
{
	return ts::wait_until([&] { return pred(received()); }, timeout);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is not
// reserved after the return; -1 means failure.
int free_tcp_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	int port = -1;
	if (fd != -1 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
	    getsockname(fd, (struct sockaddr *)&a, &len) == 0)
		port = ntohs(a.sin_port);
	if (fd != -1)
		close(fd);
	return port;
}

bool tcp_listening(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons((uint16_t)port);
	bool up = fd != -1 && connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
	if (fd != -1)
		close(fd);
	return up;
}

std::map<std::string, double> parse_prometheus(const std::string &path, std::string *error)
{
	// Labels are sorted and printed unescaped, so keys are predictable: a quote escaped in the
	// file appears bare in the key. %r prints a float with enough digits to read back the same
	// value.
	static const char kScript[] =
		"import sys\n"
		"from prometheus_client.parser import text_string_to_metric_families\n"
		"text = open(sys.argv[1]).read()\n"
		"for family in text_string_to_metric_families(text):\n"
		"    for s in family.samples:\n"
		"        labels = ','.join('%s=\"%s\"' % (k, v) for k, v in sorted(s.labels.items()))\n"
		"        print('%s%s %r' % (s.name, '{' + labels + '}' if labels else '', s.value))\n";
	ts::ProcessResult r = ts::run_program({"/usr/bin/python3", "-c", kScript, path});
	std::map<std::string, double> samples;
	if (!r.exited || r.exit_code != 0) {
		*error = r.err.empty() ? "python3 did not end" : r.err;
		return samples;
	}
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);) {
		// The last blank is the separator, since a label value may hold blanks: 'm{test="a b"}
		// 1.0' splits before 1.0.
		size_t blank = line.rfind(' ');
		samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
	}
	error->clear();
	return samples;
}

std::string test_series(const std::string &family, const std::string &test)
{
	return family + "{test=\"" + test + "\"}";
}

int tests_shown(const std::map<std::string, double> &samples)
{
	int n = 0;
	// The brace in the prefix keeps out longer family names, and map keys are unique, so a test
	// counts once.
	for (const auto &sample : samples)
		n += sample.first.rfind("kiv_test_last_success{", 0) == 0;
	return n;
}

}  // namespace fleet_test
