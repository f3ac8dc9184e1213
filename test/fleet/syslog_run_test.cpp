// The run id that syslog messages carry, against a real rsyslogd: a run's
// own lines and reports carry it, and what comes after the run has ended, in
// each way a run ends, carries none.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"
#include "run_lines.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using fleet_test::Rsyslog;
using fleet_test::SyslogMessage;
using namespace std::chrono_literals;

// The messages whose text holds text, in the order received.
std::vector<SyslogMessage> with_text(const std::vector<SyslogMessage> &got, const std::string &text)
{
	std::vector<SyslogMessage> found;
	for (const SyslogMessage &m : got)
		if (m.msg.find(text) != std::string::npos)
			found.push_back(m);
	return found;
}

struct RunEnd {
	const char *name;
	const char *option_file;
	bool stop;		// ended by "stop" while its test runs
	const char *how;	// the agent's words for the test's end
};

const RunEnd kEnds[] = {
	{"its last test ended", "reporter 0 4 Diagnostic.reporter.1 12/23/26 21:00:00 reporter dev INFO: in\n", false,
	 "test reporter ended (exit status 0)"},
	{"its test failed", "reporter 3 4 Diagnostic.reporter.1 12/23/26 21:00:00 reporter dev INFO: in\n", false,
	 "test reporter ended (exit status 3)"},
	{"its test overran its limit", "limit=1 sleeper 60\n", false, "test sleeper stopped: time limit of 1 s"},
	{"its test could not start", "broken\n", false, "test broken could not start: execve"},
	{"stopped by request", "sleeper 60\n", true, "test sleeper stopped: the run was stopped"},
};

TEST(SyslogRun, WhatComesAfterARunCarriesNoRunId)
{
	for (const RunEnd &e : kEnds) {
		SCOPED_TRACE(e.name);
		Suite suite({"diagmond", "reporter", "sleeper"});
		suite.option_file("one.tvopt", e.option_file);
		// A program that execve refuses (no format it knows).
		suite.dir.write("suite/kiv/bin/broken", std::string(64, '\0'));
		ASSERT_EQ(chmod(suite.dir.file("suite/kiv/bin/broken").c_str(), 0755), 0);
		Rsyslog rsyslog(suite.dir);
		ASSERT_TRUE(rsyslog.start());
		Agent agent(suite, {"-S", rsyslog.socket()});
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
		ASSERT_TRUE(ts::wait_until([&] { return !agent_test::started_run(suite).empty(); }));
		const std::string run = agent_test::started_run(suite);
		if (e.stop) {
			ASSERT_TRUE(ts::wait_until([&] { return agent_test::started_test(suite, "sleeper") != 0; }));
			ASSERT_EQ(agent.command("stop"), "DONE stopped " + run);
		}
		ASSERT_TRUE(suite.log_has("run ended: ", 1, 20s)) << suite.log();
		ASSERT_TRUE(suite.log_has(e.how)) << suite.log();
		// A launcher's report and an agent line, both outside any run.
		const std::string outside = "Diagnostic.tolvar.2 12/23/26 21:00:00 tolvar dev INFO: after the run";
		agent.report(4, outside);
		ASSERT_TRUE(suite.log_has(outside)) << suite.log();
		ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
		ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
			return with_text(got, "loaded one.tvopt").size() == 2 && !with_text(got, outside).empty();
		})) << suite.log();
		std::vector<SyslogMessage> got = rsyslog.received();
		const std::string in_run = "[kiv@32473 run=\"" + run + "\"]";
		std::vector<SyslogMessage> ended = with_text(got, "run ended: ");
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0].structured, in_run);
		std::vector<SyslogMessage> started = with_text(got, "run started: ");
		ASSERT_EQ(started.size(), 1u);
		EXPECT_EQ(started[0].structured, in_run);
		EXPECT_EQ(with_text(got, outside)[0].structured,
			  "[kiv@32473 test=\"tolvar\" device=\"dev\" type=\"INFO\"]");
		std::vector<SyslogMessage> loaded = with_text(got, "loaded one.tvopt");
		EXPECT_EQ(loaded[0].structured, "-");
		EXPECT_EQ(loaded[1].structured, "-");
	}
}

}  // namespace
