// A run's results stream whose lines cannot all be written: a real agent
// under a file-size limit (RLIMIT_FSIZE set on it with prlimit), or with its
// folder on a small tmpfs that a filler file makes full. Once the agent can
// write again (by the run's end, at the next run's start, when the agent is
// stopped, or when the next agent starts) the stream gets its end, saying
// that it is incomplete; the
// checker accepts it, the log counts the lines lost, and kivcmd wait ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "small_tmpfs.h"
#include "test_support.h"

namespace agent_test {
namespace {



enum class Block { file_limit, full_disk };
// next_agent_rotated: as next_agent, but the log is rotated before the agent
// stops, so that the new log has room under the limit that the stream has not.
enum class Back { before_run_end, next_run, agent_stop, next_agent, next_agent_rotated };

struct EndCase {
	const char *name;
	Block block;
	Back back;
};

const EndCase kCases[] = {
	{"FileLimitLiftedBeforeTheRunEnds", Block::file_limit, Back::before_run_end},
	{"FileLimitLiftedBeforeTheNextRun", Block::file_limit, Back::next_run},
	{"FileLimitLiftedBeforeTheAgentStops", Block::file_limit, Back::agent_stop},
	{"FileLimitKeptUntilTheNextAgent", Block::file_limit, Back::next_agent},
	{"FileLimitKeptUntilTheNextAgentLogRotated", Block::file_limit, Back::next_agent_rotated},
	// (A full tmpfs still takes lines into the last page a file has begun:
	// what a full disk takes after the run's end is not up to the test.)
	{"FullDiskFreedBeforeTheRunEnds", Block::full_disk, Back::before_run_end},
};

class StreamEnd : public ::testing::TestWithParam<EndCase> {};



bool idle_after_run(const Agent &agent)
{
	return agent.command("status /").rfind("idle: last run ", 0) == 0;
}

TEST_P(StreamEnd, TheStreamGetsAnEndThatSaysItIsIncomplete)
{
	const EndCase &c = GetParam();
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::unique_ptr<SmallTmpfs> disk;
	if (c.block == Block::full_disk) {
		if (geteuid() != 0)
			GTEST_SKIP() << "a tmpfs needs root";
		disk = std::make_unique<SmallTmpfs>(suite.logdir);
		if (!disk->mounted())
			GTEST_SKIP() << disk->why();
	}
	// A test that ends when the file go (its last argument) appears.
	const std::string go = suite.dir.file("go");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
	suite.option_file("wait.tvopt", "waiter " + go + "\n");
	suite.option_file("pass.tvopt", "reporter 0\n");
	auto agent = std::make_unique<Agent>(suite);
	ASSERT_TRUE(agent->started());
	ASSERT_EQ(agent->command("load wait.tvopt"), "OK loaded 1 tests from wait.tvopt");
	ASSERT_EQ(agent->command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return started_run(suite) != ""; })) << suite.log();
	const std::string run = started_run(suite);
	const std::string stream = stream_path(suite, run);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; }));

	// From here on neither the stream nor the log takes a line.
	if (c.block == Block::file_limit)
		ASSERT_NO_FATAL_FAILURE(
			limit_files(agent->pid(), (rlim_t)file_size(stream)));
	else
		ASSERT_NO_FATAL_FAILURE(disk->fill());
	// Together more than a tmpfs page that a file has begun may still take:
	// the disk is full for them.
	const int kReports = 15;
	for (int i = 0; i < kReports; i++)
		agent->report(4, "Diagnostic.waiter." + std::to_string(i) + " " + std::string(1000, 'a' + i));
	ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	auto write_again = [&] {
		if (c.block == Block::file_limit)
			limit_files(agent->pid(), RLIM_INFINITY);
		else
			disk->free_space();
	};
	if (c.back == Back::before_run_end) {
		ASSERT_NO_FATAL_FAILURE(write_again());
	}
	suite.dir.write("go", "");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent); }, 30s)) << agent->command("status /") << suite.log();
	EXPECT_EQ(agent->command("status /"), "idle: last run 1 tests, 0 failed, 0 errors, run " + run);
	if (c.back == Back::next_run) {
		EXPECT_EQ(ts::read_file(stream).find("testRunEnd"), std::string::npos);
		ASSERT_NO_FATAL_FAILURE(write_again());
		ASSERT_EQ(agent->command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
		ASSERT_EQ(agent->command("start"), "DONE started 1 tests");
		// The next run ended (by the agent's status: the first run's end
		// line may be among the log lines that the limit kept out).
		ASSERT_TRUE(ts::wait_until([&] {
			std::string status = agent->command("status /");
			return idle_after_run(*agent) && status.find(run) == std::string::npos;
		})) << agent->command("status /") << suite.log();
	} else if (c.back == Back::agent_stop) {
		EXPECT_EQ(ts::read_file(stream).find("testRunEnd"), std::string::npos);
		ASSERT_NO_FATAL_FAILURE(write_again());
		// SIGTERM, as an operator stops it; its standard error holds the
		// words on its full log, so the fixture only reaps it.
		const pid_t pid = agent->pid();
		ASSERT_EQ(kill(pid, SIGTERM), 0) << strerror(errno);
		ASSERT_TRUE(ts::wait_until([&] { return process_gone(pid); }, 15s)) << suite.log();
		EXPECT_NE(ts::read_file(stream).find("testRunEnd"), std::string::npos) << suite.log();
		ts::ProcessResult r = agent->stop(SIGINT);
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
		agent.reset();
		// The next agent finds the stream ended and leaves it.
		agent = std::make_unique<Agent>(suite);
		ASSERT_TRUE(agent->started());
		EXPECT_EQ(occurrences(ts::read_file(stream), "testRunEnd"), 1) << ts::read_file(stream);
	} else if (c.back == Back::next_agent || c.back == Back::next_agent_rotated) {
		EXPECT_EQ(ts::read_file(stream).find("testRunEnd"), std::string::npos);
		if (c.back == Back::next_agent_rotated) {
			// As logrotate does it: renamed, a new file made, SIGHUP.
			ASSERT_EQ(rename(suite.logfile.c_str(), (suite.logfile + ".1").c_str()), 0) << strerror(errno);
			int fd = open(suite.logfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			ASSERT_NE(fd, -1) << "open " << suite.logfile << ": " << strerror(errno);
			close(fd);
			ASSERT_EQ(kill(agent->pid(), SIGHUP), 0) << strerror(errno);
			ASSERT_TRUE(suite.log_has("log reopened (signal SIGHUP)")) << suite.log();
		}
		// SIGINT: the fixture takes words on standard error for a fault
		// only after SIGTERM, and this agent says that its log is full.
		ts::ProcessResult r = agent->stop(SIGINT);
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
		agent.reset();
		agent = std::make_unique<Agent>(suite);
		ASSERT_TRUE(agent->started());
	}

	std::string text = ts::read_file(stream);
	ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
	EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err << text;
	EXPECT_NE(text.find("\"symptom\":\"results-incomplete\""), std::string::npos) << text;
	const std::string result =
		c.back == Back::next_agent || c.back == Back::next_agent_rotated ? "NOT_APPLICABLE" : "PASS";
	EXPECT_NE(text.find("\"testRunEnd\":{\"status\":\"ERROR\",\"result\":\"" + result + "\"}"),
		  std::string::npos)
		<< text;
	std::string log = suite.log();
	if (c.back == Back::next_agent_rotated)
		log = ts::read_file(suite.logfile + ".1") + log;
	if (c.back == Back::next_agent || c.back == Back::next_agent_rotated) {
		EXPECT_NE(log.find("results/" + run + ".jsonl had no end: the agent could not write it"),
			  std::string::npos)
			<< log;
	}
	if (c.back != Back::next_agent) {
		// The reports, and when the run ended before the agent could write
		// again, the step's last lines, less those that a page still took.
		long expected = kReports - occurrences(text, "Diagnostic.waiter.");
		if (c.back != Back::before_run_end)
			expected += 3 - occurrences(text, "diagmond.testEnd") - occurrences(text, "\"type\":\"PASS\"") -
				    occurrences(text, "\"testStepEnd\":{\"status\":\"COMPLETE\"}");
		EXPECT_GT(expected, 0);
		long lost = counted(log, "results lines were not written: write results/" + run + ".jsonl: ");
		EXPECT_EQ(lost, expected) << log;
		if (c.back == Back::next_agent_rotated)
			EXPECT_NE(log.find("results/" + run + ".jsonl has no end: it could not be written as the agent "
					   "stopped; left for the next agent"),
				  std::string::npos)
				<< log;
		else
			EXPECT_NE(log.find("results/" + run + ".jsonl is ended: it is incomplete"), std::string::npos)
				<< log;
	}
	// The reader ends too: the run is over, its record incomplete.
	ts::ProcessResult wait = kivcmd(suite, {"wait", run, "--timeout", "10"});
	EXPECT_TRUE(wait.exited && wait.exit_code == 2) << wait.out << wait.err;
	EXPECT_NE(wait.out.find("results incomplete"), std::string::npos) << wait.out;
	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Writes, StreamEnd, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<EndCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace agent_test

namespace agent_test {
namespace {

// The time stamp of each line of a stream, in its order.
std::vector<std::string> stamps(const std::string &text)
{
	std::vector<std::string> found;
	std::regex re("\"timestamp\":\"([^\"]+)\"");
	for (std::sregex_iterator i(text.begin(), text.end(), re), end; i != end; ++i)
		found.push_back((*i)[1].str());
	return found;
}

struct LaterEndCase {
	const char *name;
	int sig;		// how the agent that ran the run ends
	bool file_limit;	// it could not write the stream's last lines
	const char *symptom;
};

const LaterEndCase kLaterEnds[] = {
	{"CutOff", SIGKILL, false, "run-cut-off"},
	{"Incomplete", SIGINT, true, "results-incomplete"},
};

void PrintTo(const LaterEndCase &c, std::ostream *os)
{
	*os << c.name;
}

class LaterEnd : public ::testing::TestWithParam<LaterEndCase> {};

// The lines that the next agent adds take the last time the stream holds,
// not the time they are written: the run's duration is what it recorded.
TEST_P(LaterEnd, TheEndTakesTheLastTimeTheStreamHolds)
{
	const LaterEndCase &c = GetParam();
	Suite suite({"diagmond", "kivcmd"});
	const std::string go = suite.dir.file("go");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
	suite.option_file("wait.tvopt", "waiter " + go + "\n");
	std::string run, before;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load wait.tvopt"), "OK loaded 1 tests from wait.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
		ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "waiter") != 0; })) << suite.log();
		run = started_run(suite);
		pid_t waiter = started_test(suite, "waiter");
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream_path(suite, run)).find("testStepStart") != std::string::npos; }));
		if (c.file_limit) {
			ASSERT_NO_FATAL_FAILURE(limit_files(agent.pid(), (rlim_t)file_size(stream_path(suite, run))));
		}
		ts::ProcessResult r = agent.stop(c.sig);
		if (c.sig != SIGKILL) {
			EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
		}
		// A killed agent's test ends by itself.
		suite.dir.write("go", "");
		EXPECT_TRUE(ts::wait_until([&] { return process_gone(waiter); }));
	}
	before = ts::read_file(stream_path(suite, run));
	ASSERT_EQ(before.find("testRunEnd"), std::string::npos) << before;
	std::vector<std::string> had = stamps(before);
	ASSERT_FALSE(had.empty());

	Agent next(suite);
	ASSERT_TRUE(next.started());
	std::string text = ts::read_file(stream_path(suite, run));
	ASSERT_EQ(text.rfind(before, 0), 0u) << text;
	EXPECT_NE(text.find("\"symptom\":\"" + std::string(c.symptom) + "\""), std::string::npos) << text;
	std::vector<std::string> all = stamps(text);
	ASSERT_GT(all.size(), had.size()) << text;
	for (size_t i = had.size(); i < all.size(); i++)
		EXPECT_EQ(all[i], had.back()) << text;
	ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream_path(suite, run)});
	EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err << text;
	ts::ProcessResult r = next.stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Agents, LaterEnd, ::testing::ValuesIn(kLaterEnds),
			 [](const ::testing::TestParamInfo<LaterEndCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace agent_test
