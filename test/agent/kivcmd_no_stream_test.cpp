// kivcmd wait and results without a run id, when the agent's newest run has
// no results stream (its folder is on a full disk): they name that run and
// say it has none, never an older run's stream. The agent names its newest
// run on a "last RUNID" line of its pid file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "small_tmpfs.h"
#include "test_support.h"

namespace agent_test {
namespace {

class NoStream : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "a tmpfs needs root";
		disk = std::make_unique<SmallTmpfs>(suite.logdir);
		if (!disk->mounted())
			GTEST_SKIP() << disk->why();
		agent = std::make_unique<Agent>(suite);
		ASSERT_TRUE(agent->started());
		// A test that ends when the file go (its last argument) appears.
		suite.dir.write("suite/kiv/bin/waiter",
				"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
		ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
		suite.option_file("wait.tvopt", "waiter " + go + "\n");
		suite.option_file("pass.tvopt", "reporter 0\n");
		// A run that passed, with its stream: the newest on disk.
		ASSERT_EQ(agent->command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
		ASSERT_EQ(agent->command("start"), "DONE started 1 tests");
		ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, ""); })) << suite.log();
		passed = status_run(*agent);
		ASSERT_TRUE(file_exists(stream_path(suite, passed)));
		ASSERT_NO_FATAL_FAILURE(disk->fill());
	}
	void TearDown() override
	{
		if (agent == nullptr)
			return;
		suite.dir.write("go", "");
		disk->free_space();
		// SIGINT: the fixture takes words on standard error for a fault
		// only after SIGTERM, and this agent says that its log is full.
		ts::ProcessResult r = agent->stop(SIGINT);
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
		agent.reset();
	}
	// Starts an option file as the agent's next run, which has no stream.
	std::string start_without_stream(const std::string &option_file)
	{
		EXPECT_EQ(agent->command("load " + option_file).rfind("OK loaded ", 0), 0u);
		EXPECT_EQ(agent->command("start"), "DONE started 1 tests");
		std::string run = status_run(*agent);
		EXPECT_NE(run, passed);
		EXPECT_FALSE(file_exists(stream_path(suite, run)));
		return run;
	}
	std::unique_ptr<ts::BackgroundProcess> in_background(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = {suite.bin + "/kivcmd"};
		argv.insert(argv.end(), words.begin(), words.end());
		ts::ProgramOptions o;
		o.env = {suite.env()};
		return std::make_unique<ts::BackgroundProcess>(argv, o);
	}

	Suite suite{{"diagmond", "reporter", "kivcmd"}};
	std::unique_ptr<SmallTmpfs> disk;
	std::unique_ptr<Agent> agent;
	const std::string go = suite.dir.file("go");
	std::string passed;
};

struct Asked {
	std::vector<std::string> words;
	int status;
};

void expect_no_stream(const ts::ProcessResult &r, const Asked &a, const std::string &run, const std::string &older)
{
	std::string what;
	for (const std::string &w : a.words)
		what += " " + w;
	EXPECT_TRUE(r.exited) << what;
	EXPECT_EQ(r.exit_code, a.status) << what << "\n" << r.out << r.err;
	EXPECT_EQ(r.out.find(older), std::string::npos) << what << ": an older run shown\n" << r.out;
	EXPECT_NE(r.err.find("run " + run + " has no results stream; see the agent's log"), std::string::npos)
		<< what << "\n" << r.err;
}

TEST_F(NoStream, AnEndedRunIsNamedWithoutAResult)
{
	std::string run = start_without_stream("pass.tvopt");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, passed); })) << agent->command("status /");
	const Asked kAsked[] = {
		{{"wait"}, 2},
		{{"wait", "--timeout", "5"}, 2},
		{{"wait", "--after", passed, "--timeout", "5"}, 2},
		{{"results"}, 4},
	};
	for (const Asked &a : kAsked)
		expect_no_stream(kivcmd(suite, a.words), a, run, passed);
	// A run named on the command line is still read from its stream.
	EXPECT_EQ(kivcmd(suite, {"wait", passed}).exit_code, 0);
}

TEST_F(NoStream, ARunThatGoesIsWaitedForToItsEnd)
{
	std::string run = start_without_stream("wait.tvopt");
	expect_no_stream(kivcmd(suite, {"results"}), {{"results"}, 4}, run, passed);
	// While it goes, a wait runs out of time on it (the test ends only on go).
	for (const std::vector<std::string> &words :
	     {std::vector<std::string>{"wait", "--timeout", "0.3"}, {"wait", "--after", passed, "--timeout", "0.3"}}) {
		ts::ProcessResult r = kivcmd(suite, words);
		EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kivcmd wait: run " + run + " still going after 0.3 s; it has no results stream\n");
	}
	auto waiting = in_background({"wait", "--timeout", "20"});
	auto after = in_background({"wait", "--after", passed, "--timeout", "20"});
	suite.dir.write("go", "");
	expect_no_stream(waiting->wait(30s), {{"wait"}, 2}, run, passed);
	expect_no_stream(after->wait(30s), {{"wait", "--after"}, 2}, run, passed);
}

// A run whose stream was begun while the disk had room and then lost its
// lines and its end to the full disk: the agent's records say that it ended,
// so kivcmd says so too (its result not known), and never that it goes or
// that the agent does not run it.
TEST_F(NoStream, ARunWhoseEndIsNotWrittenIsSaidToHaveEnded)
{
	// After the waiter, reports that take more than the room left in the
	// stream's last page.
	std::string tests = "waiter " + go + "\n";
	for (int i = 0; i < 6; i++)
		tests += "reporter 0 4 " + std::string(1000, 'x') + "\n";
	suite.option_file("end.tvopt", tests);
	disk->free_space();
	ASSERT_EQ(agent->command("load end.tvopt"), "OK loaded 7 tests from end.tvopt");
	ASSERT_EQ(agent->command("start"), "DONE started 7 tests");
	std::string run = status_run(*agent);
	ASSERT_NE(run, passed);
	ASSERT_TRUE(file_exists(stream_path(suite, run)));
	ASSERT_NO_FATAL_FAILURE(disk->fill());
	suite.dir.write("go", "");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, passed); })) << agent->command("status /");
	ASSERT_EQ(ts::read_file(stream_path(suite, run)).find("\"testRunEnd\""), std::string::npos)
		<< "the stream has its end: the disk was not full";
	const std::string ended = "run " + run + " (end.tvopt): ended (results incomplete: its end was not written; "
				  "see the agent's log); ";
	const Asked kAsked[] = {
		{{"wait"}, 2},
		{{"wait", "--timeout", "5"}, 2},
		{{"wait", run, "--timeout", "5"}, 2},
		{{"results"}, 0},
		{{"results", run}, 0},
	};
	for (const Asked &a : kAsked) {
		std::string what;
		for (const std::string &w : a.words)
			what += " " + w;
		ts::ProcessResult r = kivcmd(suite, a.words);
		EXPECT_TRUE(r.exited) << what;
		EXPECT_EQ(r.exit_code, a.status) << what << "\n" << r.out << r.err;
		EXPECT_NE(r.out.find(ended), std::string::npos) << what << "\n" << r.out << r.err;
		EXPECT_EQ(r.out.find("does not run it"), std::string::npos) << what << "\n" << r.out;
		EXPECT_EQ(r.out.find("running"), std::string::npos) << what << "\n" << r.out;
	}
}

// The agent's records name its newest run, during the run and after it.
TEST(LastRunRecord, NamesTheNewestRunAndOutlivesIt)
{
	Suite suite({"diagmond", "sleeper", "reporter"});
	std::string going = suite.dir.file("going");
	suite.option_file("run.tvopt", "limit=300 sleeper 300 " + going + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	EXPECT_EQ(ts::read_file(suite.pidfile).find("\nlast "), std::string::npos) << "no run yet";
	ASSERT_EQ(agent.command("load run.tvopt"), "OK loaded 1 tests from run.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return file_exists(going); }));
	std::string run = status_run(agent);
	ASSERT_FALSE(run.empty());
	EXPECT_NE(ts::read_file(suite.pidfile).find("\nlast " + run + "\nrun " + run + "\n"), std::string::npos)
		<< ts::read_file(suite.pidfile);
	ASSERT_EQ(agent.command("stop"), "DONE stopped " + run);
	std::string records = ts::read_file(suite.pidfile);
	EXPECT_NE(records.find("\nlast " + run + "\n"), std::string::npos) << records;
	EXPECT_EQ(records.find("\nrun "), std::string::npos) << records;
}

// Records written by hand beside a real stream: what kivcmd makes of an
// agent's pid file that names its newest run, or does not (an agent that is
// down, records without the line), or cannot be trusted (a cut line).
class NamedByRecords : public ::testing::Test {
protected:
	void SetUp() override
	{
		{
			Agent agent(suite);
			ASSERT_TRUE(agent.started());
			suite.option_file("pass.tvopt", "reporter 0\n");
			ASSERT_EQ(agent.command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
			ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
			ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(agent, ""); })) << suite.log();
			passed = status_run(agent);
			ASSERT_TRUE(file_exists(stream_path(suite, passed)));
		}
		ASSERT_FALSE(file_exists(suite.pidfile));
		// A pid that names no process: a child that was reaped.
		pid_t child = fork();
		ASSERT_NE(child, -1);
		if (child == 0)
			_exit(0);
		ASSERT_EQ(waitpid(child, nullptr, 0), child);
		dead_pid = child;
	}
	void TearDown() override { unlink(suite.pidfile.c_str()); }
	void write_pidfile(pid_t pid, const std::string &records) const
	{
		std::ofstream(suite.pidfile) << pid << "\n" << records;
	}

	Suite suite{{"diagmond", "reporter", "kivcmd"}};
	std::string passed;
	pid_t dead_pid = 0;
};

TEST_F(NamedByRecords, TheNewestRunNamedStandsForTheAgentsRun)
{
	// A run newer than the passed one, without a stream.
	const std::string fresh = passed + "x";
	const std::string no_stream = "run " + fresh + " has no results stream; see the agent's log";
	struct Case {
		const char *what;
		bool agent_alive;
		std::string records;
		std::vector<std::string> words;
		int status;
		std::string in_err;	// "" when the passed run is shown instead
	};
	const Case kCases[] = {
		{"ended without a stream", true, "boot b\nlast " + fresh + "\n", {"results"}, 4, no_stream},
		{"ended without a stream", true, "boot b\nlast " + fresh + "\n", {"results", "--json"}, 4, no_stream},
		{"ended without a stream", true, "boot b\nlast " + fresh + "\n", {"wait", "--timeout", "5"}, 2, no_stream},
		{"ended without a stream", true, "boot b\nlast " + fresh + "\n", {"wait", "--after", passed, "--timeout", "5"}, 2,
		 no_stream},
		{"ended without a stream", true, "boot b\nlast " + fresh + "\n", {"wait", fresh}, 2, no_stream},
		{"going without a stream", true, "boot b\nlast " + fresh + "\nrun " + fresh + "\n",
		 {"wait", "--timeout", "0.3"}, 3, "kivcmd wait: run " + fresh + " still going after 0.3 s; it has no results stream\n"},
		{"going without a stream", true, "boot b\nlast " + fresh + "\nrun " + fresh + "\n",
		 {"wait", "--after", passed, "--timeout", "0.3"}, 3,
		 "kivcmd wait: run " + fresh + " still going after 0.3 s; it has no results stream\n"},
		{"going without a stream", true, "boot b\nlast " + fresh + "\nrun " + fresh + "\n", {"results"}, 4, no_stream},
		// What kivcmd did before the line: the newest stream.
		{"agent down", false, "boot b\nlast " + fresh + "\n", {"results"}, 0, ""},
		{"agent down", false, "boot b\nlast " + fresh + "\n", {"wait", "--timeout", "5"}, 0, ""},
		{"records without the line", true, "boot b\n", {"results"}, 0, ""},
		{"records without the line", true, "boot b\n", {"wait", "--timeout", "5"}, 0, ""},
		{"a cut line", true, "boot b\nlast " + fresh, {"results"}, 0, ""},
		{"the passed run named", true, "boot b\nlast " + passed + "\n", {"wait", "--timeout", "5"}, 0, ""},
		{"the passed run named", true, "boot b\nlast " + passed + "\n", {"results"}, 0, ""},
	};
	for (const Case &c : kCases) {
		write_pidfile(c.agent_alive ? getpid() : dead_pid, c.records);
		std::string what = c.what;
		for (const std::string &w : c.words)
			what += " " + w;
		ts::ProcessResult r = kivcmd(suite, c.words);
		EXPECT_TRUE(r.exited) << what;
		EXPECT_EQ(r.exit_code, c.status) << what << "\n" << r.out << r.err;
		if (c.in_err.empty()) {
			EXPECT_NE(r.out.find(passed), std::string::npos) << what << "\n" << r.out << r.err;
		} else {
			EXPECT_EQ(r.out.find(passed), std::string::npos) << what << ": an older run shown\n" << r.out;
			EXPECT_NE(r.err.find(c.in_err), std::string::npos) << what << "\n" << r.err;
		}
	}
}

}  // namespace
}  // namespace agent_test
