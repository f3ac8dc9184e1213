// diagmond in the foreground on a temporary suite and key file, running tests
// under time limits: status during a run, stopping an overrunning test with
// its group, the counts at the run's end, processes a test leaves behind and
// whose errors count against the run.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctype.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "diagmond_helpers.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

// An agent line: "diagmond: MM/DD/YY HH:MM:SS " and then text.
bool stamped(const std::string &line, const std::string &text)
{
	// A 9 stands for any digit and every other character for itself. The form is 28 characters
	// long, so a line with a 20-character text must have exactly 48.
	const std::string form = "diagmond: 99/99/99 99:99:99 ";
	if (line.size() != form.size() + text.size() || line.compare(form.size(), text.size(), text) != 0)
		return false;
	// The size check above keeps the index inside the line. The cast is needed because isdigit is
	// undefined for negative char values.
	for (size_t i = 0; i < form.size(); i++)
		if (form[i] == '9' ? !isdigit((unsigned char)line[i]) : line[i] != form[i])
			return false;
	return true;
}

// Follows one run from its start to a stop from outside: the status names the running test,
// commands that would disturb the run are refused, and SIGTERM ends the test before the agent
// itself exits with 0.
TEST(DiagmondRun, StatusWhileRunningAndSigtermStopsTheRun)
{
	Suite suite(kTestPrograms);
	std::string pids = suite.dir.file("pids");
	suite.option_file("long.tvopt", "limit=60 sleeper 30 " + pids + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	// The reply to start may come before the test has done anything; the file shows that the
	// sleeper is up and its pids can be read.
	ASSERT_TRUE(ts::wait_until([&] { return file_exists(pids); }));

	std::string status = agent.command("status /");
	// Only the beginning is compared, since the rest of the reply changes with time.
	EXPECT_EQ(status.rfind("running: test 1 of 1, sleeper, for ", 0), 0u) << status;
	EXPECT_EQ(status.find("idle"), std::string::npos);
	for (const char *cmd : {"start", "load long.tvopt", "reset"}) {
		SCOPED_TRACE(cmd);
		EXPECT_EQ(agent.command(cmd), "ERROR a run is going");
	}

	// Both stay 0 if the file holds no numbers, and the check below then ends the test before 0 is
	// used as a pid.
	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(test_pid, 0);
	ts::ProcessResult r = agent.stop(SIGTERM);
	EXPECT_EQ(r.exit_code, 0);
	// The test itself must be gone by the time the agent has exited; its grandchild may take a
	// moment longer, so that is waited for.
	EXPECT_TRUE(process_gone(test_pid));
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(grandchild); }));
	std::vector<std::string> lines = log_lines(suite);
	// The order shows that the agent finishes the run while stopping: signal, then the test, then
	// the run's closing line. A test stopped this way counts as failed but adds no reported error.
	int stopping = line_with(lines, "stopping (signal SIGTERM)");
	int stopped = line_with(lines, "test sleeper stopped: the run was stopped");
	int ended = line_with(lines, "run ended: 1 tests run, 1 failed, 0 errors reported");
	EXPECT_GE(stopping, 0);
	EXPECT_GT(stopped, stopping);
	EXPECT_GT(ended, stopped);
}

TEST(DiagmondRun, OverrunningTestIsStoppedWithItsWholeGroup)
{
	Suite suite(kTestPrograms);
	std::string pids = suite.dir.file("pids");
	// The grandchild ignores SIGTERM: only SIGKILL to the group ends it.
	suite.option_file("overrun.tvopt", "limit=1 sleeper 60 " + pids + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load overrun.tvopt"), "OK loaded 1 tests from overrun.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	// The sleeper would run for 60 s, so within these 20 s only the limit of 1 s can have ended
	// it. The margin leaves room for the step from SIGTERM to SIGKILL.
	ASSERT_TRUE(suite.log_has("test sleeper stopped: time limit of 1 s reached", 1, 20s));
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run, 1 failed", 1, 20s));

	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(test_pid, 0);
	ASSERT_GT(grandchild, 0);
	EXPECT_TRUE(process_gone(test_pid));
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(grandchild); }));
	EXPECT_NE(agent.command("status /").find("idle: last run 1 tests, 1 failed"), std::string::npos);
}

TEST(DiagmondRun, RunEndCountsTestsFailuresAndErrors)
{
	Suite suite(kTestPrograms);
	// Expected totals: the first test exits with 0 but reports an ERROR, the second exits with 3
	// and reports only INFO, the third dies by a signal. That makes 2 failed and 1 error; a
	// reported error alone does not fail a test.
	suite.option_file("mixed.tvopt",
			  "reporter 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one\n"
			  "reporter 3 4 Diagnostic.fx.8 INFO two\n"
			  "selfkill 10\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load mixed.tvopt"), "OK loaded 3 tests from mixed.tvopt");
	// A reset between load and start must keep the loaded tests, or the start below would be
	// refused.
	ASSERT_EQ(agent.command("reset"), "OK run cleared");
	ASSERT_EQ(agent.command("start"), "DONE started 3 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));

	std::vector<std::string> lines = log_lines(suite);
	int started = line_with(lines, "run started: 3 tests, run ");
	ASSERT_GE(started, 0);
	// The run's id ends the agent's lines of that run and its status reply.
	std::smatch id_match;
	// Matches an id such as 20261223T100000.123456Z-42 at the very end of the line. The date and
	// time have a fixed width, which is what lets ids be compared as strings further down.
	ASSERT_TRUE(std::regex_search(lines[started], id_match, std::regex(", run ([0-9]{8}T[0-9]{6}\\.[0-9]{6}Z-[0-9]+)$")))
		<< lines[started];
	const std::string run = ", run " + id_match[1].str();
	EXPECT_TRUE(stamped(lines[started], "run started: 3 tests" + run)) << lines[started];
	EXPECT_TRUE(file_exists(suite.logdir + "/results/" + id_match[1].str() + ".jsonl"));
	// The tests start with -s, in the bin folder, with no signal blocked,
	// and their output goes to the log.
	int first = line_with(lines, "test reporter started (pid ", started);
	// The test's own output may reach the log before the agent's line for
	// its start.
	int out = line_with(lines,
			    "reporter: args=-s 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one cwd=" +
				    suite.bin + " mask=empty",
			    started);
	// Each search begins where the previous one matched, so the two reporter runs are told apart
	// by place as well as by exit status. A search that starts from -1 finds nothing, so one
	// missing line makes the later checks fail too.
	int first_end = line_with(lines, "test reporter ended (exit status 0)" + run, first);
	EXPECT_GT(first, started);
	EXPECT_GT(out, started);
	EXPECT_GT(first_end, first);
	ASSERT_GE(first, 0);
	// The line holds a pid that is not known here, so only its ending is compared. The size test
	// comes first to keep the subtraction from wrapping around.
	EXPECT_TRUE(lines[first].size() > run.size() && lines[first].compare(lines[first].size() - run.size(), run.size(), run) == 0)
		<< lines[first];
	int second_end = line_with(lines, "test reporter ended (exit status 3)" + run, first_end);
	int killed = line_with(lines, "test selfkill stopped: killed by signal 10 (SIGUSR1)" + run, second_end);
	int ended = line_with(lines, "run ended: 3 tests run, 2 failed, 1 errors reported" + run, killed);
	EXPECT_GT(second_end, first_end);
	EXPECT_GT(killed, second_end);
	EXPECT_GT(ended, killed);
	ASSERT_GE(ended, 0);
	EXPECT_TRUE(stamped(lines[ended], "run ended: 3 tests run, 2 failed, 1 errors reported" + run)) << lines[ended];
	EXPECT_NE(line_with(lines, "Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one"), -1);
	EXPECT_EQ(agent.command("status /"), "idle: last run 3 tests, 2 failed, 1 errors" + run);

	// reset clears the results, not the loaded tests; the next run has a
	// later id of its own.
	EXPECT_EQ(agent.command("reset"), "OK run cleared");
	EXPECT_EQ(agent.command("status /"), "idle: run cleared");
	EXPECT_EQ(agent.command("start"), "DONE started 3 tests");
	// The first run's identical line is still in the log, so two are needed to show that the
	// second run has ended.
	EXPECT_TRUE(suite.log_has("run ended: 3 tests run, 2 failed, 1 errors reported", 2));
	std::string status = agent.command("status /");
	std::smatch next_match;
	ASSERT_TRUE(std::regex_search(status, next_match, std::regex(", run ([^ ]+)$"))) << status;
	// A string comparison is enough: the later time sorts higher because its digits stand in the
	// same columns.
	EXPECT_GT(next_match[1].str(), id_match[1].str());
	EXPECT_TRUE(suite.log_has("run ended: 3 tests run, 2 failed, 1 errors reported, run " + next_match[1].str()));
}

// One way for a test to leave a process behind. The name becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
struct LeftCase {
	const char *name;
	// Must put exactly one child in the background, because the script takes its pid from $! on
	// the next line.
	const char *start;	// how the script leaves its child behind
};

class DiagmondLeftovers : public ::testing::TestWithParam<LeftCase> {};

// The script exits with 0 at once while its child would sleep for 300 s. The agent has to find the
// child through the process group, stop it, and still let the test pass.
TEST_P(DiagmondLeftovers, AreStoppedWithTheTestsGroupAndCounted)
{
	const LeftCase &c = GetParam();
	Suite suite(kTestPrograms);
	std::string pid_path = suite.dir.file("left");
	std::string script = suite.bin + "/leaver";
	{
		// The enclosing block closes the file, so the script is complete and no longer open for
		// writing when the agent runs it.
		std::ofstream out(script);
		// The agent passes -s as the first argument, so the path from the option file is $2.
		// Writing to a second name and moving it means the pid file is never seen half written.
		out << "#!/bin/sh\n" << c.start << "\necho $! > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\nexit 0\n";
	}
	ASSERT_EQ(chmod(script.c_str(), 0755), 0);
	suite.option_file("left.tvopt", "limit=60 leaver " + pid_path + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load left.tvopt"), "OK loaded 1 tests from left.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 1, 20s)) << suite.log();
	pid_t left = 0;
	std::istringstream(ts::read_file(pid_path)) >> left;
	ASSERT_GT(left, 0);
	// SIGKILL is sent before the run ends; the process dies when it is next
	// scheduled, which on a loaded machine may be a moment later.
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(left); }));
	std::vector<std::string> lines = log_lines(suite);
	int ended = line_with(lines, "test leaver ended (exit status 0)");
	int stopped = line_with(lines, "test leaver left 1 process behind: its group was stopped");
	EXPECT_GE(ended, 0) << suite.log();
	// The leftover is dealt with after the test's own end is logged, so it cannot change the exit
	// status recorded there.
	EXPECT_GT(stopped, ended) << suite.log();
	// The stream's step says so too, as a warning; the verdict stays the
	// test's own.
	const std::string path = stream_path(suite, started_run(suite));
	const std::string stream = ts::read_file(path);
	// Shared start of every artifact of the first step; the checks below add the part that
	// differs.
	const std::string step = "\"testStepArtifact\":{\"testStepId\":\"1\",";
	EXPECT_NE(stream.find(step + "\"log\":{\"severity\":\"WARNING\",\"message\":\"test leaver left 1 process "
				     "behind: its group was stopped\"}}"),
		  std::string::npos)
		<< stream;
	EXPECT_NE(stream.find(step + "\"diagnosis\":{\"verdict\":\"leaver passed\",\"type\":\"PASS\""), std::string::npos)
		<< stream;
	EXPECT_NE(stream.find(step + "\"testStepEnd\":{\"status\":\"COMPLETE\"}}"), std::string::npos) << stream;
	EXPECT_EQ(stream.find("\"error\":"), std::string::npos) << stream;
	// The searches above look at single pieces; the validator judges the stream as a whole.
	ts::ProcessResult checked = ts::run_program({OCP_VALIDATE, path});
	EXPECT_TRUE(checked.exited && checked.exit_code == 0) << checked.out << checked.err;
}

// In the second case the subshell ignores SIGTERM and exec keeps both that setting and the pid, so
// $! names the sleep itself and only SIGKILL can end it.
INSTANTIATE_TEST_SUITE_P(Cases, DiagmondLeftovers,
			 ::testing::Values(LeftCase{"EndsAtSigterm", "sleep 300 &"},
					   LeftCase{"IgnoresSigtermAndGetsSigkill", "(trap '' TERM; exec sleep 300) &"}),
			 [](const ::testing::TestParamInfo<LeftCase> &p) { return std::string(p.param.name); });

// One report line and whether it counts. The reporter exits with 0 in every case, so the failed
// count stays 0 and only the error count varies.
struct CountCase {
	const char *name;
	const char *report;	// the reporter's type and line
	int errors;		// counted against the run
};

class DiagmondErrorCount : public ::testing::TestWithParam<CountCase> {};

// The record comes from the running test each time; what decides is the severity and the test name
// written in the record, not who sent it.
TEST_P(DiagmondErrorCount, CountsOnlyTheRunningTestsErrors)
{
	const CountCase &c = GetParam();
	Suite suite(kTestPrograms);
	suite.option_file("one.tvopt", std::string("reporter 0 ") + c.report + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 1, 20s)) << suite.log();
	EXPECT_NE(suite.log().find("run ended: 1 tests run, 0 failed, " + std::to_string(c.errors) + " errors reported"),
		  std::string::npos)
		<< suite.log();
}

// ERROR and FATAL count, WARNING does not. The name must be the test's own or a subtest of it:
// reporter.sub counts for reporter, while reporterx and tolvar do not. The short form has no
// Diagnostic name to match, so it counts for nobody even though it says ERROR.
INSTANTIATE_TEST_SUITE_P(
	Cases, DiagmondErrorCount,
	::testing::Values(
		CountCase{"OwnError", "2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: bad", 1},
		CountCase{"OwnFatalOfASubtest", "1 Diagnostic.reporter.sub.7 12/23/26 10:00:00 reporter.2 dev FATAL: bad", 1},
		CountCase{"OwnWarning", "3 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev WARNING: odd", 0},
		CountCase{"LaunchersRefusal", "2 Diagnostic.tolvar.6000 12/23/26 10:00:00 tolvar cpu ERROR: busy", 0},
		CountCase{"NameThatOnlyBeginsLikeTheTests",
			  "2 Diagnostic.reporterx.7 12/23/26 10:00:00 reporterx dev ERROR: bad", 0},
		CountCase{"ShortFormNamesNobody", "2 reporter ERROR bad", 0}),
	[](const ::testing::TestParamInfo<CountCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace agent_test
