// Reports from one process to a real agent while the agent and its pid file
// change between two reports: the key and queue that delivery keeps are
// given up whenever the pid file is another file or the queue is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include "agent_fixture.h"
#include "libtest.h"
#include "test_support.h"

namespace agent_test {
namespace {

// What the reporting process itself does between its reports (before), and
// checks after them (after: false makes it exit 4).
struct InChild {
	std::function<void()> before;
	std::function<bool()> after;
};

// A process of the test's that makes one report, waits until the test has
// changed the world, and makes a second one.
class TwoReports {
public:
	TwoReports(const Suite &suite, const InChild &own)
	{
		if (pipe(to_child_) != 0 || pipe(from_child_) != 0)
			return;
		err_path_ = out_.file("stderr");
		pid_ = fork();
		if (pid_ == 0) {
			FILE *err = freopen(err_path_.c_str(), "w", stderr);
			setvbuf(err, nullptr, _IONBF, 0);
			setenv("DIAGMOND_PIDFILE", suite.pidfile.c_str(), 1);
			exec_by_kiv = -1;
			snprintf(test_name_buf, sizeof test_name_buf, "keptqueue");
			test_name = test_name_buf;
			send_ipc_msg(KIV_INFO, nullptr, 1, "first report");
			char c = 'x';
			if (write(from_child_[1], &c, 1) != 1 || read(to_child_[0], &c, 1) != 1)
				_exit(3);
			if (own.before)
				own.before();
			send_ipc_msg(KIV_INFO, nullptr, 2, "second report");
			send_ipc_msg(KIV_INFO, nullptr, 3, "third report");
			_exit(own.after && !own.after() ? 4 : 0);
		}
	}
	~TwoReports()
	{
		if (pid_ > 0 && !reaped_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]})
			close(fd);
	}
	// True once the first report is made (at most 10 s).
	bool first_made()
	{
		struct timeval limit = {10, 0};
		fd_set set;
		FD_ZERO(&set);
		FD_SET(from_child_[0], &set);
		char c;
		return select(from_child_[0] + 1, &set, nullptr, nullptr, &limit) == 1 && read(from_child_[0], &c, 1) == 1;
	}
	// Lets the second report go and waits for the end: the exit status,
	// -1 when it did not end within 10 s.
	int finish()
	{
		char c = 'g';
		if (write(to_child_[1], &c, 1) != 1)
			return -1;
		int status = 0;
		bool ended = ts::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
		if (!ended)
			return -1;
		reaped_ = true;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	std::string err() const { return ts::read_file(err_path_); }

private:
	ts::TempDir out_;
	std::string err_path_;
	int to_child_[2] = {-1, -1}, from_child_[2] = {-1, -1};
	pid_t pid_ = -1;
	bool reaped_ = false;
};

struct Change {
	const char *name;
	// What happens between the reports; may replace the agent.
	std::function<void(const Suite &, std::unique_ptr<Agent> &)> change;
	bool later_reports_logged;
	int exit_status;
	std::string err;	// standard error of the reporting process
	bool agent_stops_itself = false;	// with status 1, having lost its pid file
	InChild in_child = {};
};

void PrintTo(const Change &c, std::ostream *os)
{
	*os << c.name;
}

// Descriptors 3 up to this many more are the reporting process's own in
// TestClosesItsDescriptors.
constexpr int kOwnFiles = 64;

const char kWarning4020[] = "Diagnostic.libtest.4020 WARNING: Cannot read /tmp/kiv.pid file.\n";

class KeptQueue : public ::testing::TestWithParam<Change> {};

TEST_P(KeptQueue, FollowsTheAgentAndItsPidFile)
{
	const Change &c = GetParam();
	Suite suite({"diagmond"});
	auto agent = std::make_unique<Agent>(suite);
	ASSERT_TRUE(agent->started());
	TwoReports reports(suite, c.in_child);
	ASSERT_TRUE(reports.first_made());
	ASSERT_TRUE(suite.log_has("Diagnostic.keptqueue.1 "));
	c.change(suite, agent);
	EXPECT_EQ(reports.finish(), c.exit_status);
	EXPECT_EQ(reports.err(), c.err);
	if (c.later_reports_logged) {
		EXPECT_TRUE(suite.log_has("INFO: second report\n"));
		EXPECT_TRUE(suite.log_has("INFO: third report\n"));
	} else {
		EXPECT_EQ(suite.log().find("second report"), std::string::npos);
	}
	if (c.agent_stops_itself) {
		ts::ProcessResult r = agent->stop(0);
		EXPECT_TRUE(r.exited && r.exit_code == 1) << r.exit_code << " " << r.err;
	} else {
		agent->stop();
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, KeptQueue,
	::testing::Values(
		Change{"NothingChanges", [](const Suite &, std::unique_ptr<Agent> &) {}, true, 0, ""},
		Change{"AgentRestarts",
		       [](const Suite &suite, std::unique_ptr<Agent> &agent) {
			       // The old agent goes (with its queues) before the new one starts.
			       agent.reset();
			       agent = std::make_unique<Agent>(suite);
			       ASSERT_TRUE(agent->started());
		       },
		       true, 0, ""},
		Change{"PidFileRemoved",
		       [](const Suite &suite, std::unique_ptr<Agent> &) { unlink(suite.pidfile.c_str()); }, false,
		       97,
		       "Diagnostic.libtest.8011 FATAL: function ftok failed (unknown_device,keptqueue): No such file "
		       "or directory.\n", true},
		// Renamed, the file keeps its link and inode; its change time tells.
		Change{"PidFileRenamed",
		       [](const Suite &suite, std::unique_ptr<Agent> &) {
			       ASSERT_EQ(rename(suite.pidfile.c_str(), (suite.pidfile + ".old").c_str()), 0);
		       },
		       false, 97,
		       "Diagnostic.libtest.8011 FATAL: function ftok failed (unknown_device,keptqueue): No such file "
		       "or directory.\n", true},
		// A test that closes every descriptor and opens files of its own over
		// the numbers: reports still arrive and none of its files is closed.
		Change{"TestClosesItsDescriptors", [](const Suite &, std::unique_ptr<Agent> &) {}, true, 0, "", false,
		       InChild{[] {
				       for (int fd = 3; fd < kOwnFiles + 3; fd++)
					       close(fd);
				       for (int i = 0; i < kOwnFiles; i++)
					       if (open("/dev/null", O_RDONLY) == -1)
						       _exit(5);
			       },
			       [] {
				       // Still open, and still /dev/null, not a file the
				       // library opened under a number it had closed.
				       struct stat null_dev;
				       if (stat("/dev/null", &null_dev) != 0)
					       return false;
				       for (int fd = 3; fd < kOwnFiles + 3; fd++) {
					       struct stat st;
					       if (fstat(fd, &st) != 0 || st.st_rdev != null_dev.st_rdev ||
						   st.st_ino != null_dev.st_ino)
						       return false;
				       }
				       return true;
			       }}},
		Change{"PidFileEmptied",
		       [](const Suite &suite, std::unique_ptr<Agent> &) { suite.dir.write("logs/diagmond.pid", ""); },
		       true, 0, std::string(kWarning4020) + kWarning4020},
		// The agent makes the queue again under its key; the library finds it.
		Change{"ReportQueueRemoved",
		       [](const Suite &suite, std::unique_ptr<Agent> &agent) {
			       int lost = agent->report_queue();
			       msgctl(lost, IPC_RMID, nullptr);
			       ASSERT_TRUE(suite.log_has("report queue " + std::to_string(lost) +
							 " was removed: made again as queue "));
		       },
		       true, 0, ""}),
	[](const ::testing::TestParamInfo<Change> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace agent_test
