// The count of results lines a full disk kept out of a run's stream, against
// a real rsyslogd: the log says it as the run ends, or (when the log is on
// the same full disk) with the stream's late end; syslog gets each count
// once, and together they are the count the stream's end holds.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"
#include "run_lines.h"
#include "small_tmpfs.h"

namespace {

using agent_test::Agent;
using agent_test::SmallTmpfs;
using agent_test::Suite;
using fleet_test::Rsyslog;
using fleet_test::SyslogMessage;
using namespace std::chrono_literals;

// The counts N of the agent's texts "N results lines were not written: ..."
// among lines (syslog messages, or log lines with their stamp), in their
// order.
std::vector<long> counts_in(const std::vector<std::string> &texts)
{
	std::vector<long> found;
	std::regex re("^(diagmond: [0-9/]+ [0-9:]+ )?([0-9]+) results lines were not written: ");
	for (const std::string &t : texts) {
		std::smatch m;
		if (std::regex_search(t, m, re))
			found.push_back(std::stol(m[2].str()));
	}
	return found;
}

std::vector<std::string> log_lines(const std::string &log)
{
	std::vector<std::string> lines;
	size_t from = 0;
	for (size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1)
		lines.push_back(log.substr(from, nl - from));
	return lines;
}

// Reports until the log's last page has no room for a line of the agent's
// (the log begins to lose lines, then loses the line that would count them
// too). A report is in the log, or lost, once the next one is off the queue.
void fill_log_page(const Agent &agent, const Suite &suite)
{
	int lost = 0;
	std::string previous;
	for (int i = 0; i < 1000 && lost < 3; i++) {
		const std::string text = "log room " + std::to_string(i) + " " + std::string(80, 'l');
		agent.report(4, text);
		ASSERT_TRUE(ts::wait_until([&] { return agent_test::queue_messages(agent.report_queue()) == 0; }));
		if (!previous.empty() && suite.log().find(previous) == std::string::npos) {
			lost++;
		} else if (lost > 0) {
			FAIL() << "the log took a line again: " << previous;
		}
		previous = text;
	}
	ASSERT_EQ(lost, 3) << "the log did not fill";
}

struct CountCase {
	const char *name;
	bool whole_log_folder;	// the log is on the full disk too
};

const CountCase kCases[] = {
	{"ResultsFolderFull", false},
	{"LogFolderFull", true},
};

void PrintTo(const CountCase &c, std::ostream *os)
{
	*os << c.name;
}

class SyslogResultsCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SyslogResultsCount, EachCountOfLostLinesArrivesOnce)
{
	const CountCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "a tmpfs needs root";
	Suite suite({"diagmond", "reporter"});
	SmallTmpfs disk(c.whole_log_folder ? suite.logdir : suite.logdir + "/results");
	if (!disk.mounted())
		GTEST_SKIP() << disk.why();
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	const std::string go = suite.dir.file("go");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod(suite.dir.file("suite/kiv/bin/waiter").c_str(), 0755), 0);
	suite.option_file("wait.tvopt", "waiter " + go + "\nreporter 0\n");
	suite.option_file("pass.tvopt", "reporter 0\n");
	Agent agent(suite, {"-S", rsyslog.socket()});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load wait.tvopt"), "OK loaded 2 tests from wait.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 2 tests");
	const std::string run = agent_test::status_run(agent);
	ASSERT_FALSE(run.empty());
	const std::string stream = agent_test::stream_path(suite, run);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; }));

	ASSERT_NO_FATAL_FAILURE(disk.fill());
	// Reports that take the room left in the stream's last page (a full
	// tmpfs still fills a page a file has begun), one drain each at the end.
	for (int i = 0; i < 15; i++)
		agent.report(4, "Diagnostic.waiter." + std::to_string(i) + " " + std::string(1000, 'a' + i));
	ASSERT_TRUE(ts::wait_until([&] { return agent_test::queue_messages(agent.report_queue()) == 0; }));
	for (int i = 0; i < 16; i++) {
		agent.report(4, "x");
		ASSERT_TRUE(ts::wait_until([&] { return agent_test::queue_messages(agent.report_queue()) == 0; }));
	}
	if (c.whole_log_folder) {
		ASSERT_NO_FATAL_FAILURE(fill_log_page(agent, suite));
	}
	// The waiter ends, and the step after it cannot begin in the stream:
	// lines are still lost as the run ends.
	suite.dir.write("go", "");
	ASSERT_TRUE(ts::wait_until([&] { return agent_test::idle_after_run(agent, ""); }, 30s))
		<< agent.command("status /");
	ASSERT_EQ(ts::read_file(stream).find("testRunEnd"), std::string::npos) << "the disk was not full";

	// The next run's start ends the stream once the disk has room.
	ASSERT_NO_FATAL_FAILURE(disk.free_space());
	ASSERT_EQ(agent.command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return agent_test::idle_after_run(agent, run); }, 30s))
		<< agent.command("status /");
	const std::string next = agent_test::status_run(agent);
	// What the agent logs in order reaches syslog in order: the next run's
	// end comes after every count.
	ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
		for (const SyslogMessage &m : got)
			if (m.msg.find("run ended: 1 tests run") != std::string::npos &&
			    m.msg.find(next) != std::string::npos)
				return true;
		return false;
	})) << suite.log();
	ts::ProcessResult r = agent.stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;

	std::smatch in_stream;
	const std::string text = ts::read_file(stream);
	ASSERT_TRUE(std::regex_search(text, in_stream, std::regex("\"message\":\"([0-9]+) results lines were not written")))
		<< text;
	const long lost = std::stol(in_stream[1].str());
	EXPECT_GT(lost, 0);

	std::vector<std::string> forwarded;
	for (const SyslogMessage &m : rsyslog.received())
		if (m.app == "diagmond")
			forwarded.push_back(m.msg);
	const std::vector<long> sent = counts_in(forwarded);
	const std::vector<long> logged = counts_in(log_lines(suite.log()));
	long sent_sum = 0;
	for (long n : sent)
		sent_sum += n;
	// Each count reaches syslog once, whether the log took it at once, later
	// or (a count said as a write worked again) not at all.
	EXPECT_EQ(sent_sum, lost) << suite.log();
	long logged_sum = 0;
	for (long n : logged)
		logged_sum += n;
	EXPECT_LE(logged_sum, lost) << suite.log();
	// The run's end's count is in the log, after the log had room again.
	ASSERT_FALSE(sent.empty());
	ASSERT_FALSE(logged.empty()) << suite.log();
	EXPECT_EQ(logged.back(), sent.back()) << suite.log();
}

INSTANTIATE_TEST_SUITE_P(FullDisk, SyslogResultsCount, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<CountCase> &param) { return std::string(param.param.name); });

}  // namespace
