// The agent's own lines from its start to its stop, against a real rsyslogd:
// those logged before the forwarder is up and those of the stop reach syslog
// too, each once and in the log's order.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using fleet_test::Rsyslog;
using fleet_test::SyslogMessage;

// The agent's own lines of the log ("diagmond: MM/DD/YY HH:MM:SS TEXT"): their
// texts, in order.
std::vector<std::string> own_lines(const std::string &log)
{
	const std::string mark = "diagmond: ";
	const size_t stamp = mark.size() + 18;	// "MM/DD/YY HH:MM:SS "
	std::vector<std::string> lines;
	for (size_t at = 0; at < log.size();) {
		size_t end = log.find('\n', at);
		if (end == std::string::npos)
			end = log.size();
		std::string line = log.substr(at, end - at);
		if (line.compare(0, mark.size(), mark) == 0 && line.size() > stamp)
			lines.push_back(line.substr(stamp));
		at = end + 1;
	}
	return lines;
}

// The messages of the agent's own lines, in the order received.
std::vector<std::string> agent_messages(const std::vector<SyslogMessage> &got, const std::string &pid)
{
	std::vector<std::string> texts;
	for (const SyslogMessage &m : got)
		if (m.app == "diagmond" && m.procid == pid)
			texts.push_back(m.msg);
	return texts;
}

TEST(SyslogLifetime, EveryAgentLineFromStartToStopReachesSyslog)
{
	struct Case {
		const char *name;
		int sig;	// what stops the agent
		bool run;	// a run goes before
	};
	const Case cases[] = {
		{"SIGTERM after a run", SIGTERM, true},
		{"SIGINT without a run", SIGINT, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Suite suite({"diagmond", "reporter"});
		suite.option_file("one.tvopt", "reporter 0\n");
		Rsyslog rsyslog(suite.dir);
		ASSERT_TRUE(rsyslog.start());
		Agent agent(suite, {"-S", rsyslog.socket()});
		ASSERT_TRUE(agent.started());
		const std::string pid = std::to_string(agent.pid());
		if (c.run) {
			ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
			ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
			ASSERT_TRUE(suite.log_has("run ended:"));
		}
		ts::ProcessResult stopped = agent.stop(c.sig);
		EXPECT_EQ(stopped.exit_code, 0) << stopped.err;

		std::vector<std::string> logged = own_lines(suite.log());
		ASSERT_FALSE(logged.empty());
		EXPECT_EQ(logged.back(), "agent stopped");
		rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
			return agent_messages(got, pid).size() >= logged.size();
		});
		EXPECT_EQ(agent_messages(rsyslog.received(), pid), logged);
	}
}

// The number in the log's line "syslog forwarding to ...: N messages
// dropped", 0 when there is none.
long dropped_in(const std::string &log)
{
	const std::string mark = " messages dropped";
	size_t at = log.find(mark);
	if (at == std::string::npos)
		return 0;
	size_t digits = log.rfind(' ', at - 1);
	return atol(log.substr(digits + 1, at - digits - 1).c_str());
}

TEST(SyslogLifetime, LinesBeforeTheForwarderAreKeptWithinABoundAndTheRestCounted)
{
	Suite suite({"diagmond"});
	// Streams a killed agent left without their end: the new agent logs a
	// line of each before its forwarder is up.
	const int left = 40;
	const std::string results = suite.logdir + "/results";
	ASSERT_EQ(mkdir(suite.logdir.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(results.c_str(), 0755), 0);
	for (int i = 0; i < left; i++)
		suite.dir.write("logs/results/20261223T100000.0000" + std::to_string(10 + i) + "Z-1.jsonl",
				"{\"sequenceNumber\":0,\"timestamp\":\"2026-12-23T10:00:00.000Z\","
				"\"testRunArtifact\":{\"testRunStart\":{\"name\":\"x\"}}}\n");
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	Agent agent(suite, {"-S", rsyslog.socket()});
	ASSERT_TRUE(agent.started());
	const std::string pid = std::to_string(agent.pid());
	ts::ProcessResult stopped = agent.stop();
	EXPECT_EQ(stopped.exit_code, 0) << stopped.err;

	std::string log = suite.log();
	std::vector<std::string> logged = own_lines(log);
	size_t up = 0;
	while (up < logged.size() && logged[up].rfind("reports are forwarded to syslog at ", 0) != 0)
		up++;
	ASSERT_LT(up, logged.size()) << log;
	ASSERT_GE(up, (size_t)left);
	// Some were kept and some counted: the bound holds, and it is told.
	long dropped = dropped_in(log);
	ASSERT_GT(dropped, 0) << log;
	ASSERT_LT(dropped, (long)up) << log;
	// The first ones logged went, in order; then everything from the
	// forwarder's start to the agent's stop, the count among them.
	std::vector<std::string> expected(logged.begin(), logged.begin() + (up - dropped));
	expected.insert(expected.end(), logged.begin() + up, logged.end());
	rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
		return agent_messages(got, pid).size() >= expected.size();
	});
	EXPECT_EQ(agent_messages(rsyslog.received(), pid), expected);
}

}  // namespace
