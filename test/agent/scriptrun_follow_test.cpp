// scriptrun following a run that the kernel no longer knows: another launch
// cleared it, or loaded and started a run of its own, before the follower
// asked for the summary. The summary and the exit status are the run's own.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "test_support.h"

namespace agent_test {
namespace {

ts::ProcessResult scriptrun(const Suite &suite, const std::vector<std::string> &args)
{
	ts::ProgramOptions options;
	options.env = {suite.env()};
	options.timeout = 20s;
	std::vector<std::string> argv = {suite.bin + "/scriptrun"};
	argv.insert(argv.end(), args.begin(), args.end());
	return ts::run_program(argv, options);
}

// The run id in a "status /" reply, "" when it names none.
std::string status_run(const std::string &status)
{
	size_t at = status.find(", run ");
	if (at == std::string::npos)
		return "";
	std::string rest = status.substr(at + 6);
	return rest.substr(0, rest.find(','));
}

// Has the kernel run script name to its end; the run's id, "" on failure.
std::string run_to_end(const Agent &agent, const std::string &name)
{
	if (agent.command("script " + name).rfind("OK", 0) != 0 || agent.command("reset").rfind("OK", 0) != 0 ||
	    agent.command("start").rfind("DONE", 0) != 0)
		return "";
	std::string id = status_run(agent.command("status /"));
	bool ended = ts::wait_until([&] { return agent.command("status /").rfind("idle: last run", 0) == 0; }, 20s);
	return ended ? id : "";
}

// The agent's own summary of run id in its log, "" when it has none.
std::string logged_summary(const Suite &suite, const std::string &id)
{
	std::string log = suite.log();
	const std::string tail = ", run " + id + "\n";
	for (size_t at = log.find("run ended: "); at != std::string::npos; at = log.find("run ended: ", at + 1)) {
		size_t end = log.find('\n', at);
		std::string line = log.substr(at, end == std::string::npos ? end : end + 1 - at);
		if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
			return line.substr(0, line.size() - 1);
	}
	return "";
}

TEST(ScriptrunFollow, ARunTheKernelNoLongerKnowsEndsWithItsOwnSummary)
{
	Suite suite({"scriptrun", "diagmond", "reporter", "sleeper"});
	suite.script("pass", "reporter 0\nreporter 0 4 Diagnostic.reporter.1 12/23/26 10:00:00 reporter dev INFO: fine\n");
	suite.script("fail", "reporter 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: bad\n"
			     "reporter 3\nreporter 0\n");
	suite.script("long", "sleeper 60\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	struct Case {
		std::string script;
		bool other_run;	// another launch starts a run; else it only clears this one
		std::string tests;	// the follower's lines of the tests
		std::string summary;
		int status;
	};
	const Case cases[] = {
		{"pass", false,
		 "scriptrun: reporter ended (exit status 0)\nscriptrun: reporter ended (exit status 0)\n",
		 "run ended: 2 tests run, 0 failed, 0 errors reported", 0},
		{"pass", true,
		 "scriptrun: reporter ended (exit status 0)\nscriptrun: reporter ended (exit status 0)\n",
		 "run ended: 2 tests run, 0 failed, 0 errors reported", 0},
		{"fail", true,
		 "scriptrun: reporter ended (exit status 0)\nscriptrun: reporter ended (exit status 3)\n"
		 "scriptrun: reporter ended (exit status 0)\n",
		 "run ended: 3 tests run, 1 failed, 1 errors reported", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.script + (c.other_run ? " and another run" : " cleared"));
		std::string id = run_to_end(agent, c.script);
		ASSERT_NE(id, "");
		// What the follower prints is what the agent said of the run.
		ASSERT_EQ(logged_summary(suite, id), c.summary + ", run " + id);
		if (c.other_run) {
			ASSERT_EQ(agent.command("script long").rfind("OK", 0), 0u);
			ASSERT_EQ(agent.command("reset"), "OK run cleared");
			ASSERT_EQ(agent.command("start").rfind("DONE", 0), 0u);
		} else {
			ASSERT_EQ(agent.command("reset"), "OK run cleared");
		}
		ASSERT_EQ(agent.command("follow " + id + " 1"), "ERROR no run " + id);

		ts::ProcessResult r = scriptrun(suite, {c.script, id});
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.tests + "scriptrun: " + c.summary + ", run " + id + "\n");
		if (c.other_run) {
			EXPECT_EQ(agent.command("stop").rfind("DONE stopped", 0), 0u);
		}
	}
}

TEST(ScriptrunFollow, ARunWithoutAStreamIsStillNoRun)
{
	Suite suite({"scriptrun", "diagmond", "reporter"});
	suite.script("two", "reporter 0\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	const std::string id = "20260101T000000.000000Z-1";
	ts::ProcessResult r = scriptrun(suite, {"two", id});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "scriptrun: run " + id + ": ERROR no run " + id + "\n");
	EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace agent_test
