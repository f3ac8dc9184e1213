// Which process is the agent: real pid files of each kind, a zombie, a
// process that runs another program, and pid files that are not regular.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_identity.h"
#include "request_client.h"

namespace fs = std::filesystem;

namespace {

// Checks how a pid file or a request id is matched to a live process, using real processes and
// files. The fixture gives each test its own folder and pid file path, and check() asks
// kiv_agent_check about that file, keeping its explanation in why_. The test program itself plays
// the agent: its own pid and executable path form the good case, from which the others differ. The
// last test puts similar processes, made by fork(), to kiv_request_client_alive.
class AgentIdentity : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp() writes the final name over the X's, so this must be a writable array.
		char tmpl[] = "/tmp/agent-identity-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		pidfile_ = dir_ / "diagmond.pid";
		char exe[4096];
		ssize_t got = readlink("/proc/self/exe", exe, sizeof exe - 1);
		ASSERT_GT(got, 0);
		// readlink() adds no terminating zero; the size passed above leaves one byte free for it.
		exe[got] = '\0';
		self_exe_ = exe;
	}
	void TearDown() override { fs::remove_all(dir_); }

	// The temporary stream is closed at the end of the statement, so the text is in the file
	// before a check reads it.
	void write_pidfile(const std::string &text) { std::ofstream(pidfile_) << text; }

	kiv_agent_state check(const std::string &agent_exe, pid_t *pid = nullptr)
	{
		pid_t got;
		char why[256];
		kiv_agent_state state = kiv_agent_check(pidfile_.c_str(), agent_exe.c_str(), &got, why, sizeof why);
		// Overwritten by each call, so why_ explains only the latest check.
		why_ = why;
		if (pid != nullptr)
			*pid = got;
		return state;
	}

	fs::path dir_, pidfile_;
	std::string self_exe_, why_;
};

TEST_F(AgentIdentity, OnlyALiveRootProcessRunningTheAgentProgramIsTheAgent)
{
	EXPECT_EQ(check(self_exe_), KIV_AGENT_NO_PIDFILE);

	// Only the first line has to be a pid; further lines do not make the file stale.
	write_pidfile(std::to_string(getpid()) + "\nlater lines are the agent's own\n");
	pid_t pid = 0;
	EXPECT_EQ(check(self_exe_, &pid), KIV_AGENT_RUNNING) << why_;
	EXPECT_EQ(pid, getpid());
	// The same live process, but the caller's agent program is another file.
	EXPECT_EQ(check("/bin/sh"), KIV_AGENT_STALE);
	EXPECT_NE(why_.find("does not run /bin/sh"), std::string::npos) << why_;
}

TEST_F(AgentIdentity, ZombiesAndEndedProcessesAreNotTheAgent)
{
	pid_t child = fork();
	ASSERT_GE(child, 0);
	// _exit() keeps the child from running the test program's exit handlers or flushing its copied
	// output buffers.
	if (child == 0)
		_exit(0);
	// Wait until the child is a zombie, without reaping it.
	siginfo_t info;
	ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
	write_pidfile(std::to_string(child) + "\n");
	EXPECT_EQ(check(self_exe_), KIV_AGENT_STALE);
	EXPECT_NE(why_.find("not yet reaped"), std::string::npos) << why_;
	// Reaping frees the pid, so the unchanged pid file now gets another reason: first a process
	// not yet reaped, then no process at all.
	ASSERT_EQ(waitpid(child, nullptr, 0), child);
	EXPECT_EQ(check(self_exe_), KIV_AGENT_STALE);
	EXPECT_NE(why_.find("no process"), std::string::npos) << why_;
}

TEST_F(AgentIdentity, PidFilesThatAreNotAPlainPidAreStaleAndNeverWaitedOn)
{
	const std::string own = std::to_string(getpid());
	struct Case {
		const char *what;
		std::function<void(const fs::path &)> make;
	};
	// Where a case contains a pid, it is this live process's own, so that only the form of the
	// file can make it stale. Opening a FIFO to read would normally block until a writer comes, so
	// a check that waited would hang here.
	const Case cases[] = {
		{"empty", [](const fs::path &p) { std::ofstream{p}; }},
		{"words", [](const fs::path &p) { std::ofstream(p) << "agent\n"; }},
		{"pid with trailing text", [&own](const fs::path &p) { std::ofstream(p) << own << "x\n"; }},
		{"negative", [](const fs::path &p) { std::ofstream(p) << "-1\n"; }},
		{"too large", [](const fs::path &p) { std::ofstream(p) << "99999999999999999999\n"; }},
		{"symbolic link to a good pid file",
		 [&own](const fs::path &p) {
			 std::ofstream(p.string() + ".real") << own << "\n";
			 fs::create_symlink(p.string() + ".real", p);
		 }},
		{"FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
		{"folder", [](const fs::path &p) { fs::create_directory(p); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Removes a folder as well as a file, but of a symbolic link only the link; its target is
		// therefore removed separately.
		fs::remove_all(pidfile_);
		fs::remove(pidfile_.string() + ".real");
		c.make(pidfile_);
		EXPECT_EQ(check(self_exe_), KIV_AGENT_STALE) << why_;
	}
}

}  // namespace

namespace {

// Whose reply a numbered request's is: a live sender, not a zombie, a pid
// that no process has, nor a process that started after the request.
TEST(RequestClient, OnlyTheLiveSenderMayStillTakeTheReply)
{
	long long now = (long long)time(nullptr);
	pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	ASSERT_GT(zombie, 0);
	siginfo_t info;
	ASSERT_EQ(waitid(P_PID, (id_t)zombie, &info, WEXITED | WNOWAIT), 0);	// ended, not reaped
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
	// Each id holds a pid, a request number and the time sent. With now - 3600 the pid is alive,
	// but its process started after the request, so the sender was an earlier owner of that pid.
	// This needs the test process to be less than an hour old. Pid 0 needs refusing in its own
	// right, as kill() takes it for the caller's process group.
	const struct {
		const char *name;
		kiv_request_id id;
		int alive;
	} cases[] = {
		{"this process, sent now", {getpid(), 1, now}, 1},
		{"this process, sent an hour before it started", {getpid(), 1, now - 3600}, 0},
		{"a zombie", {zombie, 1, now}, 0},
		{"an ended and reaped process", {gone, 1, now}, 0},
		{"no pid", {0, 1, now}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(kiv_request_client_alive(&c.id), c.alive);
	}
	// Reaped only after the loop, since the zombie case needs it unreaped until then.
	waitpid(zombie, nullptr, 0);
}

}  // namespace
