// A temporary suite tree for the agent and its tools, and a diagmond running
// in the foreground on it, reached through its real queues.
//
// The suite: <tmp>/suite/kiv/{bin,options,scripts}, with copies of the built
// programs in bin (the agent finds the suite from its own file). The key file:
// <tmp>/logs/diagmond.pid, in a folder the agent must create.
#ifndef TEST_AGENT_FIXTURE_H
#define TEST_AGENT_FIXTURE_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace agent_test {

using namespace std::chrono_literals;

// The built program (diagmond, hwlaunch, scriptrun, kivcmd) or test fixture
// (reporter, sleeper, selfkill), or the suite's memtest, of that name.
std::string built_program(const std::string &name);

struct Suite {
	// Copies the named programs into the suite's bin folder.
	explicit Suite(const std::vector<std::string> &programs);

	void install(const std::string &name) const;
	// Copies the build's message files and catalogues where the suite's
	// programs look for them.
	void install_catalogues() const;
	std::string option_file(const std::string &name, const std::string &content) const;
	std::string script(const std::string &name, const std::string &content) const;
	// The environment setting that points programs at this suite's key file.
	std::string env() const { return "DIAGMOND_PIDFILE=" + pidfile; }
	std::string log() const { return ts::read_file(logfile); }
	// Waits until the log holds text (count times at least).
	bool log_has(const std::string &text, int count = 1, std::chrono::milliseconds timeout = 10s) const;

	ts::TempDir dir;
	std::string bin, options, scripts;
	std::string logdir, pidfile, logfile;
};

// The queue keyed on file with project id proj, or -1 when there is none.
int queue_on(const std::string &file, int proj);
// Messages on queue id, or -1 when the queue does not exist.
long queue_messages(int id);
bool file_exists(const std::string &path);
// Ended and reaped, or a zombie that nobody has reaped yet.
bool process_gone(pid_t pid);
// The agent pid in a pid file, 0 when there is none.
pid_t read_pid(const std::string &pidfile);
// The suite's kivcmd with these words, on the suite's agent.
ts::ProcessResult kivcmd(const Suite &suite, const std::vector<std::string> &words);

// diagmond -f (and args) on a suite; stopped by pid (SIGTERM) when the object
// goes.
class Agent {
public:
	explicit Agent(const Suite &suite, const std::vector<std::string> &args = {});
	~Agent();

	pid_t pid() const { return process_->pid(); }
	bool started() const { return started_; }
	int command_queue() const { return command_queue_; }
	int report_queue() const { return report_queue_; }

	// One request of exactly these bytes (type 1) and its reply.
	void send_raw(const std::string &bytes) const;
	std::optional<std::string> reply(std::chrono::milliseconds timeout = 10s) const;
	// A zero-terminated command and its reply ("" when none came).
	std::string command(const std::string &text) const;
	// A report record of this type and text on the report queue.
	void report(long type, const std::string &text) const;

	ts::ProcessResult stop(int sig = SIGTERM);
	// Its standard error so far.
	std::string errors_so_far() const { return process_->errors_so_far(); }

private:
	const Suite &suite_;
	std::unique_ptr<ts::BackgroundProcess> process_;
	bool started_ = false;
	bool stopped_ = false;
	int command_queue_ = -1;
	int report_queue_ = -1;
};

// A file's size, -1 when it cannot be read.
off_t file_size(const std::string &path);

// The agent may write no file past `bytes` (RLIM_INFINITY: no limit). The
// soft limit only: raising a hard one again needs CAP_SYS_RESOURCE.
void limit_files(pid_t pid, rlim_t bytes);

}  // namespace agent_test

#endif
