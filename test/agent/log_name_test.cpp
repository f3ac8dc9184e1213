// diagmond.log removed, moved away or replaced while the agent runs, with no
// SIGHUP to follow: the agent notices that the log's name no longer leads to
// the file it writes and opens the name again, as a SIGHUP would, saying
// why; what it may not open there (a FIFO) is refused and said once.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

const char kReopened[] = "log reopened (its file was removed or replaced)";

// Starts pass.tvopt; its run id once the file at path says that it ended.
std::string run_logged_in(const Agent &agent, const std::string &path)
{
	EXPECT_EQ(agent.command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
	std::string reply = agent.command("start");
	EXPECT_EQ(reply, "DONE started 1 tests");
	std::string id;
	EXPECT_TRUE(ts::wait_until([&] {
		std::string text = ts::read_file(path);
		size_t at = text.find("run ended: ");
		if (at == std::string::npos)
			return false;
		size_t run = text.find(", run ", at);
		id = run == std::string::npos ? "" : text.substr(run + 6, text.find('\n', run) - run - 6);
		return true;
	})) << ts::read_file(path);
	return id;
}

struct NameCase {
	const char *what;
	// Does it to the log at path, its old file kept (when it is) at old.
	std::function<void(const std::string &path, const std::string &old)> change;
	bool old_kept;
};

TEST(LogName, ALogRemovedOrReplacedIsOpenedAgainByItsName)
{
	const NameCase kCases[] = {
		{"removed", [](const std::string &path, const std::string &) { ASSERT_EQ(unlink(path.c_str()), 0); },
		 false},
		{"moved away",
		 [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
		 },
		 true},
		{"replaced by another file",
		 [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
			 int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			 ASSERT_NE(fd, -1);
			 close(fd);
		 },
		 true},
	};
	for (const NameCase &c : kCases) {
		SCOPED_TRACE(c.what);
		Suite suite({"diagmond", "reporter"});
		suite.option_file("pass.tvopt", "reporter 0\n");
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		const std::string old = suite.logfile + ".old";
		std::string first = run_logged_in(agent, suite.logfile);
		ASSERT_FALSE(first.empty());
		ASSERT_NO_FATAL_FAILURE(c.change(suite.logfile, old));

		// Found again without a signal, the reason its first line.
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(suite.logfile).find(kReopened) != std::string::npos; }))
			<< ts::read_file(suite.logfile);
		std::string second = run_logged_in(agent, suite.logfile);
		ASSERT_FALSE(second.empty());
		ASSERT_NE(second, first);
		std::string fresh = ts::read_file(suite.logfile);
		EXPECT_NE(fresh.substr(0, fresh.find('\n')).find(kReopened), std::string::npos) << fresh;
		EXPECT_EQ(occurrences(fresh, "log reopened"), 1) << fresh;
		EXPECT_EQ(occurrences(fresh, "run started: 1 tests, run " + second + "\n"), 1) << fresh;
		EXPECT_EQ(occurrences(fresh, "run " + first + "\n"), 0) << fresh;
		if (c.old_kept) {
			std::string before = ts::read_file(old);
			EXPECT_EQ(occurrences(before, "run started: 1 tests, run " + first + "\n"), 1) << before;
			EXPECT_EQ(before.find(second), std::string::npos) << before;
			EXPECT_EQ(before.find("log reopened"), std::string::npos) << before;
		}
		ts::ProcessResult r = agent.stop();
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
	}
}

// A FIFO at the log's name is not opened (nor waited on): the agent keeps its
// file, and says so once, not at each look.
TEST(LogName, AFifoAtTheLogsNameIsRefusedOnce)
{
	Suite suite({"diagmond", "reporter"});
	suite.option_file("pass.tvopt", "reporter 0\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	const std::string old = suite.logfile + ".old";
	ASSERT_EQ(rename(suite.logfile.c_str(), old.c_str()), 0);
	ASSERT_EQ(mkfifo(suite.logfile.c_str(), 0644), 0);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(old).find("log not reopened: ") != std::string::npos; }))
		<< ts::read_file(old);
	// The run's start and end look again.
	std::string run = run_logged_in(agent, old);
	ASSERT_FALSE(run.empty());
	std::string text = ts::read_file(old);
	EXPECT_EQ(occurrences(text, "log not reopened: "), 1) << text;
	EXPECT_EQ(text.find("log reopened"), std::string::npos) << text;
	EXPECT_EQ(agent.command("status /").rfind("idle: last run 1 tests", 0), 0u);
	ts::ProcessResult r = agent.stop();
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

}  // namespace
}  // namespace agent_test
