// A starting agent takes over the newest run that the agent before it named
// on its pid file ("last RUNID"), when that run's stream is in the results
// folder: kivcmd's default run stays that one, not the newest stream on disk,
// until the new agent starts a run. Anything else on a stale pid file gives
// nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

// The "last RUNID" line of the agent's pid file, "" when it has none.
std::string last_line(const Suite &suite)
{
	std::string text = ts::read_file(suite.pidfile);
	size_t at = text.find("\nlast ");
	if (at == std::string::npos)
		return "";
	at += 6;
	return text.substr(at, text.find('\n', at) - at);
}

// A whole stream of one passed test, as a run of this id would leave it.
std::string whole_stream(const std::string &run)
{
	const std::string stamp = "\"timestamp\":\"2027-01-01T00:00:0";
	return "{\"sequenceNumber\":0," + stamp + "0.000000Z\",\"schemaVersion\":{\"major\":2,\"minor\":0}}\n" +
	       "{\"sequenceNumber\":1," + stamp + "0.000000Z\",\"testRunArtifact\":{\"testRunStart\":{\"name\":\"case.tvopt\"," +
	       "\"version\":\"1\",\"commandLine\":\"\",\"parameters\":{\"testCount\":1},\"dutInfo\":{\"dutInfoId\":\"h\"}," +
	       "\"metadata\":{\"runId\":\"" + run + "\"}}}}\n" +
	       "{\"sequenceNumber\":2," + stamp + "1.000000Z\",\"testStepArtifact\":{\"testStepId\":\"1\"," +
	       "\"testStepStart\":{\"name\":\"reporter\"}}}\n" +
	       "{\"sequenceNumber\":3," + stamp + "2.000000Z\",\"testStepArtifact\":{\"testStepId\":\"1\"," +
	       "\"testStepEnd\":{\"status\":\"COMPLETE\"}}}\n" +
	       "{\"sequenceNumber\":4," + stamp + "3.000000Z\",\"testRunArtifact\":{\"testRunEnd\":" +
	       "{\"status\":\"COMPLETE\",\"result\":\"PASS\"}}}\n";
}

TEST(LastRun, AnAgentAfterAKilledOneKeepsItsNewestRunForKivcmd)
{
	Suite suite({"diagmond", "kivcmd", "reporter"});
	std::string run, newer;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		suite.option_file("case.tvopt", "reporter 0\n");
		ASSERT_EQ(agent.command("load case.tvopt"), "OK loaded 1 tests from case.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
		ASSERT_TRUE(ts::wait_until([&] { return started_run(suite) != ""; })) << suite.log();
		run = started_run(suite);
		ASSERT_EQ(kivcmd(suite, {"wait", run}).exit_code, 0);
		ASSERT_EQ(last_line(suite), run);
		// A stream that sorts after the run, and is not the agent's newest.
		newer = run + "x";
		std::ofstream(stream_path(suite, newer)) << whole_stream(newer);
		agent.stop(SIGKILL);
	}
	// The next agent (which removes the queues the killed one left).
	Agent next(suite);
	ASSERT_TRUE(next.started());
	EXPECT_EQ(last_line(suite), run) << ts::read_file(suite.pidfile);
	ts::ProcessResult shown = kivcmd(suite, {"results"});
	EXPECT_EQ(shown.exit_code, 0) << shown.err;
	EXPECT_EQ(shown.out.rfind("run " + run + ": case.tvopt\n", 0), 0u) << shown.out;
	ts::ProcessResult waited = kivcmd(suite, {"wait"});
	EXPECT_EQ(waited.exit_code, 0) << waited.err;
	EXPECT_EQ(waited.out.rfind("run " + run + " (case.tvopt): PASS;", 0), 0u) << waited.out;
}

// A stale pid file planted as a killed agent would leave it, with this
// "last" line, and what lies in the results folder under that name.
struct StaleCase {
	const char *name;
	std::string last;	// the id on the line
	enum { STREAM, NONE, LINK } stream;
	mode_t mode;		// of the pid file
	bool records;		// a boot line, as every agent writes first
	bool taken;
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
	*os << c.name;
}

const char kRun[] = "20270101T000000.000000Z-7";

const StaleCase kStale[] = {
	{"Taken", kRun, StaleCase::STREAM, 0644, true, true},
	{"NoStream", kRun, StaleCase::NONE, 0644, true, false},
	{"StreamIsALink", kRun, StaleCase::LINK, 0644, true, false},
	{"PidFileWritableByOthers", kRun, StaleCase::STREAM, 0666, true, false},
	{"PidFileWritableByGroup", kRun, StaleCase::STREAM, 0664, true, false},
	{"NoRecords", kRun, StaleCase::STREAM, 0644, false, false},
	{"PathInTheId", "../results/" + std::string(kRun), StaleCase::STREAM, 0644, true, false},
	{"ControlInTheId", std::string(kRun) + "\x1b", StaleCase::STREAM, 0644, true, false},
	{"DotFirst", "." + std::string(kRun), StaleCase::STREAM, 0644, true, false},
	{"TooLong", std::string(kRun) + std::string(40, 'a'), StaleCase::STREAM, 0644, true, false},
};

class StalePidFile : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StalePidFile, GivesItsLastRunOnlyWhenItIsSoundAndItsStreamIsThere)
{
	const StaleCase &c = GetParam();
	Suite suite({"diagmond"});
	const std::string results = suite.logdir + "/results";
	ASSERT_EQ(mkdir(suite.logdir.c_str(), 0755), 0) << strerror(errno);
	ASSERT_EQ(mkdir(results.c_str(), 0755), 0) << strerror(errno);
	const std::string stream = results + "/" + c.last + ".jsonl";
	if (c.stream == StaleCase::STREAM && c.last.find('/') == std::string::npos) {
		std::ofstream(stream) << whole_stream(c.last);
		// A longer id is not cut to the agent's 47 bytes: it would name
		// another run.
		if (c.last.size() > 47)
			std::ofstream(results + "/" + c.last.substr(0, 47) + ".jsonl") << whole_stream(c.last.substr(0, 47));
	} else if (c.stream == StaleCase::STREAM) {
		// The id names a path: its stream is where that path leads.
		std::ofstream(results + "/" + kRun + ".jsonl") << whole_stream(kRun);
	} else if (c.stream == StaleCase::LINK) {
		const std::string elsewhere = suite.dir.write("elsewhere.jsonl", whole_stream(c.last));
		ASSERT_EQ(symlink(elsewhere.c_str(), stream.c_str()), 0) << strerror(errno);
	}
	// The pid of no process: a stale file.
	std::string text = "2147483646\n";
	if (c.records)
		text += "boot " + ts::read_file("/proc/sys/kernel/random/boot_id");
	text += "last " + c.last + "\n";
	{
		std::ofstream(suite.pidfile) << text;
	}
	ASSERT_EQ(chmod(suite.pidfile.c_str(), c.mode), 0) << strerror(errno);

	Agent agent(suite);
	ASSERT_TRUE(agent.started()) << suite.log();
	EXPECT_EQ(last_line(suite), c.taken ? c.last : "") << ts::read_file(suite.pidfile);
}

INSTANTIATE_TEST_SUITE_P(Records, StalePidFile, ::testing::ValuesIn(kStale),
			 [](const ::testing::TestParamInfo<StaleCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace agent_test
