/*
 * Gives the agent tests a temporary suite folder, a running diagmond and direct access to its
 * message queues. Suite lays out the folders and copies programs into them; Agent starts the
 * installed diagmond, waits for its pid file and derives the queue ids from that file's path.
 * Commands and replies share one queue and are told apart by message type, while reports go to a
 * second queue. An Agent keeps a reference to its Suite, which must therefore outlive it.
 */
#include "agent_fixture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace agent_test {

namespace fs = std::filesystem;

std::string built_program(const std::string &name)
{
	if (name == "diagmond")
		return DIAGMOND_PATH;
	if (name == "hwlaunch")
		return HWLAUNCH_PATH;
	if (name == "scriptrun")
		return SCRIPTRUN_PATH;
	if (name == "kivcmd")
		return KIVCMD_PATH;
	if (name == "memtest")
		return SUITE_BIN_DIR "/memtest";
	// Any other name is taken as a fixture program. Its existence is not checked here; copy_file
	// in install throws if it is missing.
	return std::string(FIXTURE_DIR) + "/" + name;
}

Suite::Suite(const std::vector<std::string> &programs)
	: bin(dir.file("suite/kiv/bin")),
	  options(dir.file("suite/kiv/options")),
	  scripts(dir.file("suite/kiv/scripts")),
	  logdir(dir.file("logs")),
	  pidfile(logdir + "/diagmond.pid"),
	  logfile(logdir + "/diagmond.log")
{
	fs::create_directories(bin);
	fs::create_directories(options);
	fs::create_directories(scripts);
	for (const std::string &p : programs)
		install(p);
}

void Suite::install(const std::string &name) const
{
	fs::copy_file(built_program(name), bin + "/" + name, fs::copy_options::overwrite_existing);
}

void Suite::install_catalogues() const
{
	// Where the library looks from kiv/bin: ../../locale/C/LC_MESSAGES.
	std::string to = dir.file("suite/locale/C/LC_MESSAGES");
	fs::create_directories(to);
	for (const fs::directory_entry &e : fs::directory_iterator(SUITE_LOCALE_DIR))
		if (e.is_regular_file())
			fs::copy_file(e.path(), to + "/" + e.path().filename().string(),
				      fs::copy_options::overwrite_existing);
}

std::string Suite::option_file(const std::string &name, const std::string &content) const
{
	return dir.write("suite/kiv/options/" + name, content);
}

std::string Suite::script(const std::string &name, const std::string &content) const
{
	return dir.write("suite/kiv/scripts/" + name, content);
}

bool Suite::log_has(const std::string &text, int count, std::chrono::milliseconds timeout) const
{
	return ts::wait_until(
		[&] {
			std::string l = log();
			int found = 0;
			// The search moves on by one character, so overlapping matches count: "aa" is found
			// twice in "aaa".
			for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
				found++;
			return found >= count;
		},
		timeout);
}

int queue_on(const std::string &file, int proj)
{
	key_t key = ftok(file.c_str(), proj);
	if (key == (key_t)-1)
		return -1;
	// Without IPC_CREAT this only finds a queue that exists, so looking for one never makes it.
	return msgget(key, 0);
}

long queue_messages(int id)
{
	struct msqid_ds ds;
	// A missing queue gives -1, which keeps it apart from an empty one, which gives 0.
	if (id == -1 || msgctl(id, IPC_STAT, &ds) == -1)
		return -1;
	return (long)ds.msg_qnum;
}

bool file_exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

ts::ProcessResult kivcmd(const Suite &suite, const std::vector<std::string> &words)
{
	std::vector<std::string> argv = {suite.bin + "/kivcmd"};
	argv.insert(argv.end(), words.begin(), words.end());
	ts::ProgramOptions o;
	o.env = {suite.env()};
	o.timeout = std::chrono::seconds(40);
	return ts::run_program(argv, o);
}

bool process_gone(pid_t pid)
{
	// A zombie still accepts signal 0, so a successful kill does not prove that the process runs;
	// its state is read from /proc below.
	if (kill(pid, 0) == -1 && errno == ESRCH)
		return true;
	std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
	// The program name stands in parentheses and may itself contain some, so the last one is
	// sought. In "12 (a) b) Z 1" the state letter is two characters after it.
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

pid_t read_pid(const std::string &pidfile)
{
	std::string text = ts::read_file(pidfile);
	return text.empty() ? 0 : (pid_t)atoi(text.c_str());
}

Agent::Agent(const Suite &suite, const std::vector<std::string> &args) : suite_(suite)
{
	ts::ProgramOptions options;
	options.env = {suite.env()};
	std::vector<std::string> argv = {suite.bin + "/diagmond", "-f"};
	argv.insert(argv.end(), args.begin(), args.end());
	process_ = std::make_unique<ts::BackgroundProcess>(argv, options);
	// The queues are looked for the moment the agent's pid file is seen:
	// they must exist before it appears. (A stale pid file may be there.)
	started_ = ts::wait_until([&] {
		// A process that has ended stops the wait at once instead of using up the timeout. The
		// wait then succeeds too, which is why the pid is compared again afterwards.
		if (read_pid(suite.pidfile) != process_->pid())
			return !process_->running();
		command_queue_ = queue_on(suite.pidfile, 85);
		report_queue_ = queue_on(suite.pidfile, 'A');
		return true;
	});
	started_ = started_ && read_pid(suite.pidfile) == process_->pid();
}

Agent::~Agent()
{
	if (!stopped_)
		stop();
	// An agent that was killed leaves its queues: they go with the test.
	const int projs[] = {85, 'A', 'K'};
	// The keys come from the pid file, so a queue can be found here only while that file exists;
	// otherwise queue_on gives -1 and the queue is skipped.
	for (int proj : projs) {
		int id = queue_on(suite_.pidfile, proj);
		if (id != -1)
			msgctl(id, IPC_RMID, nullptr);
	}
}

void Agent::send_raw(const std::string &bytes) const
{
	struct {
		long mtype;
		char text[4096];
	} rec;
	// A failed ASSERT returns from this function only, so command would still go on to wait for a
	// reply.
	ASSERT_LE(bytes.size(), sizeof rec.text);
	rec.mtype = 1;
	memcpy(rec.text, bytes.data(), bytes.size());
	ASSERT_EQ(msgsnd(command_queue_, &rec, bytes.size(), 0), 0) << strerror(errno);
}

std::optional<std::string> Agent::reply(std::chrono::milliseconds timeout) const
{
	struct {
		long mtype;
		char text[8192];
	} rec;
	ssize_t got = -1;
	ts::wait_until(
		[&] {
			// Polled without blocking, so that the timeout holds even if no reply ever comes. Type
			// 2 selects replies and leaves requests, sent as type 1, in the queue.
			got = msgrcv(command_queue_, &rec, sizeof rec.text, 2, IPC_NOWAIT);
			return got >= 0;
		},
		timeout);
	if (got < 0)
		return std::nullopt;
	// Cut at the first zero byte, so whatever follows the reply's text in the record is dropped.
	return std::string(rec.text, strnlen(rec.text, (size_t)got));
}

std::string Agent::command(const std::string &text) const
{
	// The terminating zero is part of the message here; send_raw adds none. A reply that never
	// came and an empty one both give "".
	send_raw(text + std::string(1, '\0'));
	return reply().value_or("");
}

void Agent::report(long type, const std::string &text) const
{
	struct {
		long mtype;
		char text[4096];
	} rec;
	ASSERT_LE(text.size(), sizeof rec.text);
	// The type must be positive, or msgsnd refuses the message.
	rec.mtype = type;
	memcpy(rec.text, text.data(), text.size());
	ASSERT_EQ(msgsnd(report_queue_, &rec, text.size(), 0), 0) << strerror(errno);
}

ts::ProcessResult Agent::stop(int sig)
{
	// Set before the signal goes out, so that the destructor does not stop the process a second
	// time.
	stopped_ = true;
	ts::ProcessResult r = process_->stop(sig, 15s);
	if (r.timed_out)
		ADD_FAILURE() << "diagmond did not end after signal " << sig;
	// A clean stop says nothing (a sanitizer's report would show here).
	if (sig == SIGTERM && (!r.exited || r.exit_code != 0 || !r.err.empty()))
		ADD_FAILURE() << "diagmond stopped with status " << r.exit_code << ", signal " << r.term_signal
			      << ", standard error: " << r.err;
	return r;
}

off_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void limit_files(pid_t pid, rlim_t bytes)
{
	struct rlimit lim;
	// The present limits are read first so that only the soft one changes. The hard limit stays,
	// and a test can raise the soft one again up to it.
	ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &lim), 0) << "prlimit: " << strerror(errno);
	lim.rlim_cur = bytes;
	ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << "prlimit: " << strerror(errno);
}

}  // namespace agent_test
