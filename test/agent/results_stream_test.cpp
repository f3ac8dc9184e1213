// The results stream of real runs of the agent, checked by the OCP output
// checker (OCP_VALIDATE) and read for the verdicts the run's tests earned:
// passing, failing, timed out, signalled, stopped with the agent or by request,
// and cut off by an agent that was killed and then ended by the next one.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

const std::vector<std::string> kPrograms = {"diagmond", "reporter", "sleeper", "selfkill"};

// The checker's verdict on a stream: "" when it accepts it, else its words.
std::string checker_faults(const std::string &path, bool partial = false)
{
	std::vector<std::string> argv = {OCP_VALIDATE};
	if (partial)
		argv.push_back("--partial");
	argv.push_back(path);
	ts::ProcessResult r = ts::run_program(argv);
	if (r.exited && r.exit_code == 0)
		return "";
	return "ocp-validate exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

// Loads case.tvopt into the agent, starts it and waits for the run's end.
void run_to_end(Suite &suite, Agent &agent)
{
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load case.tvopt").rfind("OK loaded ", 0), 0u);
	ASSERT_EQ(agent.command("start").rfind("DONE started ", 0), 0u);
	ASSERT_TRUE(suite.log_has("run ended: ", 1, 30s)) << suite.log();
}

// Counts how often text stands in the stream.
int count(const std::string &stream, const std::string &text)
{
	int n = 0;
	for (size_t at = stream.find(text); at != std::string::npos; at = stream.find(text, at + 1))
		n++;
	return n;
}

struct RunCase {
	const char *name;
	const char *option_file;
	// Members the stream must hold (each at least once)...
	std::vector<std::string> present;
	// ...and must not.
	std::vector<std::string> absent;
	const char *run_end;
};

// Report words for the fixture program "reporter": type 2 is ERROR, 4 INFO.
const RunCase kCases[] = {
	{"Passing",
	 "reporter 0 4 Diagnostic.reporter.5 12/23/26 10:00:00 reporter unknown_device INFO: all well\n",
	 {R"("log":{"severity":"INFO","message":"Diagnostic.reporter.5 )",
	  R"("diagnosis":{"verdict":"reporter passed","type":"PASS")", R"("testStepEnd":{"status":"COMPLETE"})"},
	 {R"("type":"FAIL")", R"("error":)"},
	 R"("testRunEnd":{"status":"COMPLETE","result":"PASS"})"},
	// A byte that is not UTF-8 (0xE9) reaches the stream as the Latin-1
	// character of that value.
	{"Failing",
	 "reporter 3 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device ERROR: caf\xe9 cold\n"
	 "reporter 0\n",
	 {R"("diagnosis":{"verdict":"Diagnostic.reporter.7","type":"FAIL","message":")" "caf\xc3\xa9 cold\"",
	  R"j("error":{"symptom":"test-failure-status","message":"ended (exit status 3)")j",
	  R"("testStepId":"2","diagnosis":{"verdict":"reporter passed","type":"PASS")",
	  R"("testStepEnd":{"status":"COMPLETE"})"},
	 {R"("testStepEnd":{"status":"ERROR"})"},
	 R"("testRunEnd":{"status":"COMPLETE","result":"FAIL"})"},
	{"TimedOut",
	 "limit=1 sleeper 60\n",
	 {R"("error":{"symptom":"test-timed-out")", R"("testStepEnd":{"status":"ERROR"})"},
	 {R"("type":"PASS")"},
	 R"("testRunEnd":{"status":"ERROR","result":"FAIL"})"},
	{"Signalled",
	 "selfkill 10\nreporter 0\n",
	 {R"j("error":{"symptom":"test-signaled","message":"stopped: killed by signal 10 (SIGUSR1)")j",
	  R"("testStepId":"1","testStepEnd":{"status":"ERROR"})",
	  R"("testStepId":"2","testStepEnd":{"status":"COMPLETE"})"},
	 {},
	 R"("testRunEnd":{"status":"ERROR","result":"FAIL"})"},
};

void PrintTo(const RunCase &c, std::ostream *os)
{
	*os << c.name;
}

class StreamOfARun : public ::testing::TestWithParam<RunCase> {};

TEST_P(StreamOfARun, TheCheckerAcceptsItAndItHoldsTheVerdicts)
{
	const RunCase &c = GetParam();
	Suite suite(kPrograms);
	suite.option_file("case.tvopt", c.option_file);
	Agent agent(suite);
	ASSERT_NO_FATAL_FAILURE(run_to_end(suite, agent));
	std::string run = started_run(suite);
	ASSERT_NE(run, "") << suite.log();

	std::string path = stream_path(suite, run);
	EXPECT_EQ(checker_faults(path), "") << ts::read_file(path);
	std::string stream = ts::read_file(path);
	for (const std::string &text : c.present)
		EXPECT_NE(stream.find(text), std::string::npos) << "missing " << text << " in\n" << stream;
	for (const std::string &text : c.absent)
		EXPECT_EQ(stream.find(text), std::string::npos) << "unexpected " << text << " in\n" << stream;
	EXPECT_EQ(count(stream, R"("testRunEnd":)"), 1) << stream;
	EXPECT_NE(stream.find(c.run_end), std::string::npos) << stream;
	EXPECT_NE(stream.find(R"("metadata":{"runId":")" + run + "\""), std::string::npos) << stream;

	// Readers need no more than read access; only the agent writes.
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	ASSERT_EQ(stat((suite.logdir + "/results").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(Runs, StreamOfARun, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<RunCase> &p) { return std::string(p.param.name); });

// The FAIL diagnoses of a stream, in its order: verdict and message as the
// stream writes them (JSON escapes kept).
std::vector<std::pair<std::string, std::string>> fail_diagnoses(const std::string &stream)
{
	static const std::regex kFail(R"re("diagnosis":\{"verdict":"([^"]*)","type":"FAIL","message":"((?:[^"\\]|\\.)*)")re");
	std::vector<std::pair<std::string, std::string>> found;
	for (std::sregex_iterator m(stream.begin(), stream.end(), kFail), end; m != end; ++m)
		found.emplace_back((*m)[1].str(), (*m)[2].str());
	return found;
}

struct MessageCase {
	const char *name;
	const char *option_file;
	// The agent's log holds the report line as it came, value list and all.
	const char *logged;
	// Each FAIL diagnosis, in order: its verdict and the start of its
	// message, then the end of it (the whole message when empty).
	struct Fail {
		std::string verdict, message, ends;
	};
	std::vector<Fail> fails;
};

const std::string kCauses = R"( ->Probable Cause(s): (1)faulty memory module (DIMM) holding the address (2))";
const std::string kActions = R"( =>Recommended Action(s): (1)run memtest again to confirm the fault (2))";

const MessageCase kMessageCases[] = {
	// The library's own reports: a catalogue text with conversions (its
	// values follow "||"), and the cause/action form.
	{"CatalogueTextWithValues", "memtest -o size=64K,inject=flip:99999\n",
	 "the offset lies outside the 65536-byte buffer.||inject=flip:99999,65536\n",
	 {{"Diagnostic.memtest.8003",
	   R"(Refused -o item \"inject=flip:99999\": the offset lies outside the 65536-byte buffer.)", ""}}},
	{"CauseAndAction", "memtest -o size=64K,seed=7,inject=flip:4100\n", " =>Recommended Action(s): (1)run memtest",
	 {{"Diagnostic.memtest.9999", "Pattern ", kCauses},
	  {"Diagnostic.memtest.9999", "Pattern ", kCauses},
	  {"Diagnostic.memtest.9999", "Pattern ", kCauses}}},
	// Line forms the library makes under run-on-error, with a direct
	// format (number 0, no value list) and with cause and action text.
	{"RunOnErrorNoteAndOtherForms",
	 "reporter 0 2 Diagnostic.reporter.6000 12/23/26 10:00:00 reporter dev ERROR: Disk c0t0d0 failed at block "
	 "42||c0t0d0,42 (run_on_error message 1)\n"
	 "reporter 0 1 Diagnostic.reporter.0 12/23/26 10:00:00 reporter dev FATAL: pipe a||b broke\n"
	 "reporter 0 2 Diagnostic.reporter.9999 12/23/26 10:00:00 reporter dev ERROR: x||y ->Probable Cause(s): (1)z\n"
	 "reporter 0 2 Diagnostic.reporter.libtest.7 12/23/26 10:00:00 reporter dev ERROR: Disk c0 gone||c0\n",
	 "block 42||c0t0d0,42 (run_on_error message 1)\n",
	 {{"Diagnostic.reporter.6000", "Disk c0t0d0 failed at block 42 (run_on_error message 1)", ""},
	  {"Diagnostic.reporter.0", "pipe a||b broke", ""},
	  {"Diagnostic.reporter.9999", "x||y ->Probable Cause(s): (1)z", ""},
	  {"Diagnostic.reporter.libtest.7", "Disk c0 gone", ""}}},
};

void PrintTo(const MessageCase &c, std::ostream *os)
{
	*os << c.name;
}

class FailMessageOfARun : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FailMessageOfARun, IsTheReportTextWithCauseAndActionWithoutTheValueList)
{
	const MessageCase &c = GetParam();
	Suite suite({"diagmond", "reporter", "memtest"});
	suite.install_catalogues();
	suite.option_file("case.tvopt", c.option_file);
	Agent agent(suite);
	ASSERT_NO_FATAL_FAILURE(run_to_end(suite, agent));
	EXPECT_NE(suite.log().find(c.logged), std::string::npos) << suite.log();
	std::string path = stream_path(suite, started_run(suite));
	EXPECT_EQ(checker_faults(path), "") << ts::read_file(path);
	std::string stream = ts::read_file(path);

	auto fails = fail_diagnoses(stream);
	ASSERT_EQ(fails.size(), c.fails.size()) << stream;
	for (size_t i = 0; i < fails.size(); i++) {
		SCOPED_TRACE(fails[i].second);
		EXPECT_EQ(fails[i].first, c.fails[i].verdict);
		if (c.fails[i].ends.empty()) {
			EXPECT_EQ(fails[i].second, c.fails[i].message);
		} else {
			EXPECT_EQ(fails[i].second.rfind(c.fails[i].message, 0), 0u);
			EXPECT_NE(fails[i].second.find(c.fails[i].ends), std::string::npos);
			EXPECT_NE(fails[i].second.find(kActions), std::string::npos);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Runs, FailMessageOfARun, ::testing::ValuesIn(kMessageCases),
			 [](const ::testing::TestParamInfo<MessageCase> &p) { return std::string(p.param.name); });

// How a run is stopped: by the agent's own stop (SIGTERM), or by the kernel's
// stop command while the agent goes on.
struct StopCase {
	const char *name;
	bool by_request;
};

class StreamOfAStoppedRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(StreamOfAStoppedRun, EndsTheStepAndTheRunAsErrorsAndSkipsTheRest)
{
	Suite suite(kPrograms);
	suite.option_file("long.tvopt", "sleeper 60\nreporter 0\n");
	std::string path;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 2 tests from long.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 2 tests");
		ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; })) << suite.log();
		std::string run = started_run(suite);
		path = stream_path(suite, run);
		if (GetParam().by_request) {
			EXPECT_EQ(agent.command("stop"), "DONE stopped " + run);
			EXPECT_TRUE(ts::wait_until(
				[&] { return ts::read_file(path).find("\"testRunEnd\"") != std::string::npos; }))
				<< ts::read_file(path);
			EXPECT_TRUE(suite.log_has("run " + run + " stopped by request")) << suite.log();
		}
		agent.stop(SIGTERM);
	}
	EXPECT_EQ(checker_faults(path), "") << ts::read_file(path);
	std::string stream = ts::read_file(path);
	for (const char *text : {R"("testStepId":"1","error":{"symptom":"test-stopped")",
				 R"("testStepId":"1","testStepEnd":{"status":"ERROR"})",
				 R"("testStepId":"2","testStepEnd":{"status":"SKIP"})",
				 R"("testRunArtifact":{"error":{"symptom":"run-stopped")",
				 R"("testRunEnd":{"status":"ERROR","result":"FAIL"})"})
		EXPECT_NE(stream.find(text), std::string::npos) << "missing " << text << " in\n" << stream;
	EXPECT_EQ(count(stream, "\"testRunEnd\""), 1) << stream;
	EXPECT_TRUE(process_gone(started_test(suite, "sleeper")));
}

INSTANTIATE_TEST_SUITE_P(Stops, StreamOfAStoppedRun,
			 ::testing::Values(StopCase{"ByTheAgentsStop", false}, StopCase{"ByRequest", true}),
			 [](const ::testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

TEST(StreamOfACutOffRun, ValidSoFarWhileOpenAndWholeOnceTheNextAgentHasEndedIt)
{
	Suite suite(kPrograms);
	suite.option_file("long.tvopt",
			  "reporter 0 4 Diagnostic.reporter.5 12/23/26 10:00:00 reporter unknown_device INFO: first\n"
			  "sleeper 60\nreporter 0\n");
	std::string run, path;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 3 tests from long.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 3 tests");
		ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; })) << suite.log();
		run = started_run(suite);
		path = stream_path(suite, run);
		// The step of the sleeper has begun when its start is logged.
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(path).find(R"("testStepId":"2","testStepStart")") !=
						     std::string::npos; }));
		agent.stop(SIGKILL);
		// Nothing ends a killed agent's test here: it goes by its pid.
		pid_t sleeper = started_test(suite, "sleeper");
		kill(sleeper, SIGKILL);
		EXPECT_TRUE(ts::wait_until([&] { return process_gone(sleeper); }));
	}
	std::string cut = ts::read_file(path);
	EXPECT_EQ(checker_faults(path, true), "") << cut;
	EXPECT_NE(checker_faults(path), "") << "a stream without its end passes as whole:\n" << cut;
	EXPECT_EQ(cut.find(R"("testRunEnd")"), std::string::npos) << cut;
	// A line the killed agent did not finish: the next agent cuts it.
	{
		std::ofstream unfinished(path, std::ios::app | std::ios::binary);
		unfinished << R"({"sequenceNumber":99,"timestamp":"2026-12-23T)";
	}
	EXPECT_NE(checker_faults(path, true), "") << "an unfinished line passes";

	Agent next(suite);
	ASSERT_TRUE(next.started());
	ASSERT_TRUE(suite.log_has("results/" + run + ".jsonl: the run was cut off by the end of the previous agent"))
		<< suite.log();
	std::string whole = ts::read_file(path);
	EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << "the next agent changed what was written:\n" << whole;
	EXPECT_EQ(checker_faults(path), "") << whole;
	for (const char *text : {R"("testStepId":"2","error":{"symptom":"agent-gone")",
				 R"("testStepId":"2","testStepEnd":{"status":"ERROR"})",
				 R"("testRunArtifact":{"error":{"symptom":"run-cut-off")",
				 R"("testRunEnd":{"status":"ERROR","result":"FAIL"})"})
		EXPECT_NE(whole.find(text), std::string::npos) << "missing " << text << " in\n" << whole;
	EXPECT_EQ(count(whole, R"("testStepStart")"), 2) << whole;

	// A second start of an agent leaves the ended stream as it is.
	next.stop(SIGTERM);
	Agent third(suite);
	ASSERT_TRUE(third.started());
	EXPECT_EQ(ts::read_file(path), whole);
}

}  // namespace
}  // namespace agent_test
