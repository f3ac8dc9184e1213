// kivcmd wait, results and runs on the results streams of real runs: the
// exit statuses of wait, its summary off a terminal, and the run table.
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

// The programs that the suites below are built with. The option files name reporter, sleeper and
// selfkill as tests: a reporter ends with its first argument as exit status, a sleeper holds a run
// open, and a selfkill dies of the signal given to it.
const std::vector<std::string> kPrograms = {"diagmond", "kivcmd", "reporter", "sleeper", "selfkill"};

// Returns while kivcmd still runs, so that a test can stop the agent or start another run under
// it. The caller collects the result with wait().
std::unique_ptr<ts::BackgroundProcess> kivcmd_in_background(const Suite &suite, const std::vector<std::string> &words)
{
	std::vector<std::string> argv = {suite.bin + "/kivcmd"};
	argv.insert(argv.end(), words.begin(), words.end());
	ts::ProgramOptions o;
	o.env = {suite.env()};
	return std::make_unique<ts::BackgroundProcess>(argv, o);
}

// Loads and starts an option file of this content on the agent.
void start_run(const Suite &suite, const Agent &agent, const std::string &content)
{
	suite.option_file("case.tvopt", content);
	ASSERT_EQ(agent.command("load case.tvopt").rfind("OK loaded ", 0), 0u);
	ASSERT_EQ(agent.command("start").rfind("DONE started ", 0), 0u);
	// A run id must exist before this returns, since callers read started_run() right afterwards.
	// The ASSERT macros need a void function, so the id cannot be the return value.
	ASSERT_TRUE(ts::wait_until([&] { return started_run(suite) != ""; })) << suite.log();
}

// wait's one summary line for that run and verdict, off a terminal.
std::regex summary(const std::string &run, const std::string &verdict)
{
	// The verdict goes in as regex text, so callers escape its parentheses. Used with regex_match
	// the pattern must cover the whole output, and a second line fails it. Between the seconds and
	// the newline any further text is let through, which leaves room for remarks such as the one
	// on a lost agent.
	return std::regex("run " + run + " \\(case\\.tvopt\\): " + verdict +
			  "; [0-9]+ of [0-9]+ tests passed, [0-9]+ errors, [0-9]+\\.[0-9] s[^\n]*\n");
}

// The last line of a text, with its line end: the summary of "kivcmd results".
std::string last_line(const std::string &text)
{
	size_t from = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
	return from == std::string::npos ? text : text.substr(from + 1);
}

// Here option_file is the content of the file, not a path, and status is what kivcmd exits with,
// not what the test program does: a reporter ending with 3 still gives 1.
struct EndedCase {
	const char *name;
	const char *option_file;
	int status;
	const char *verdict;
};

// One bad test fails the whole run: in Failed the first reporter passes and the second does not,
// and the verdict is FAIL. The last two cases reach FAIL without an exit status chosen by the test
// program.
const EndedCase kEnded[] = {
	{"Passed", "reporter 0\nreporter 0\n", 0, "PASS"},
	{"Failed", "reporter 0\nreporter 3 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device ERROR: bad\n",
	 1, "FAIL"},
	{"TimedOut", "limit=1 sleeper 60\n", 1, "FAIL"},
	{"Signalled", "selfkill 10\n", 1, "FAIL"},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of EndedCase. Failure
// messages then show the case's name instead of its raw bytes.
void PrintTo(const EndedCase &c, std::ostream *os)
{
	*os << c.name;
}

// The plain TESTs below use the same suite name without this fixture. They do not clash, because
// the instantiated cases are registered under Runs/WaitForARun.
class WaitForARun : public ::testing::TestWithParam<EndedCase> {};

TEST_P(WaitForARun, ExitsWithTheRunsVerdictAndPrintsOnlyTheSummaryOffATerminal)
{
	const EndedCase &c = GetParam();
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent, c.option_file);
	std::string run = started_run(suite);

	// The newest run, waited for while it goes; then by its id once ended.
	ts::ProcessResult newest = kivcmd(suite, {"wait"});
	ASSERT_TRUE(newest.exited) << newest.err;
	EXPECT_EQ(newest.exit_code, c.status) << newest.out << newest.err;
	EXPECT_TRUE(std::regex_match(newest.out, summary(run, c.verdict))) << newest.out;
	EXPECT_EQ(newest.err, "");
	ts::ProcessResult named = kivcmd(suite, {"wait", run, "--timeout", "5"});
	EXPECT_EQ(named.exit_code, c.status) << named.out << named.err;
	EXPECT_TRUE(std::regex_match(named.out, summary(run, c.verdict))) << named.out;
}

// The names become the ends of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, WaitForARun, ::testing::ValuesIn(kEnded),
			 [](const ::testing::TestParamInfo<EndedCase> &p) { return std::string(p.param.name); });

TEST(WaitForARun, ARunThatDidNotCompleteExits2AndItsOwnTimeOut3)
{
	Suite suite(kPrograms);
	std::string stopped_run, cut_run;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		start_run(suite, agent, "sleeper 60\nreporter 0\n");
		stopped_run = started_run(suite);
		ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; }));

		ts::ProcessResult out_of_time = kivcmd(suite, {"wait", "--timeout", "0.3"});
		EXPECT_EQ(out_of_time.exit_code, 3) << out_of_time.out << out_of_time.err;
		EXPECT_TRUE(std::regex_match(out_of_time.out, summary(stopped_run, "running"))) << out_of_time.out;
		EXPECT_EQ(out_of_time.err, "kivcmd wait: run " + stopped_run + " still going after 0.3 s\n");

		// The agent's stop ends the run it runs: stopped, not failed.
		auto waiting = kivcmd_in_background(suite, {"wait", stopped_run});
		agent.stop(SIGTERM);
		ts::ProcessResult r = waiting->wait(20s);
		EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
		EXPECT_TRUE(std::regex_match(r.out, summary(stopped_run, "did not complete \\(stopped\\)"))) << r.out;
	}
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load case.tvopt"), "OK loaded 2 tests from case.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 2 tests");
		ASSERT_TRUE(ts::wait_until([&] { return run_ids(suite).size() == 2; })) << suite.log();
		cut_run = run_ids(suite)[1];
		ASSERT_NE(cut_run, stopped_run);
		ASSERT_TRUE(ts::wait_until([&] { return test_pids(suite, "sleeper").size() == 2; })) << suite.log();

		// A killed agent: the wait ends when the agent is gone.
		auto waiting = kivcmd_in_background(suite, {"wait"});
		ASSERT_TRUE(ts::wait_until([&] { return waiting->running(); }));
		agent.stop(SIGKILL);
		ts::ProcessResult r = waiting->wait(20s);
		EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
		EXPECT_TRUE(std::regex_match(r.out, summary(cut_run, "not ended \\(its agent is gone\\)"))) << r.out;
		EXPECT_EQ(r.out, last_line(kivcmd(suite, {"results", cut_run}).out));
		// Nothing ends a killed agent's test here: it goes by its pid.
		pid_t sleeper = test_pids(suite, "sleeper")[1];
		kill(sleeper, SIGKILL);
		EXPECT_TRUE(ts::wait_until([&] { return process_gone(sleeper); }));
	}
	// Once the next agent has ended the stream, it says cut off.
	Agent next(suite);
	ASSERT_TRUE(next.started());
	ts::ProcessResult r = kivcmd(suite, {"wait", cut_run});
	EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
	EXPECT_TRUE(std::regex_match(r.out, summary(cut_run, "did not complete \\(cut off: the agent ended\\)"))) << r.out;
}

// A stream that no agent will end (one an earlier agent left unended, beside
// an agent that runs another run or none) ends the wait too: the agent's
// records say what it runs.
TEST(WaitForARun, AStreamTheAgentDoesNotRunEndsTheWaitWith2)
{
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent, "reporter 0\n");
	std::string run = started_run(suite);
	ASSERT_TRUE(ts::wait_until([&] { return suite.log_has("run ended:"); })) << suite.log();
	// Its stream without its last line (the run's end): one nobody ends.
	std::string text = ts::read_file(stream_path(suite, run));
	size_t last = text.rfind('\n', text.size() - 2);
	ASSERT_NE(last, std::string::npos);
	std::string orphan = run + "x";
	{
		std::ofstream(stream_path(suite, orphan)) << text.substr(0, last + 1);
	}
	auto waiting = kivcmd_in_background(suite, {"wait", orphan});
	ts::ProcessResult r = waiting->wait(20s);
	ASSERT_TRUE(r.exited) << "still waiting for a stream no agent writes";
	EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
	EXPECT_TRUE(std::regex_match(r.out, summary(orphan, "not ended \\(the agent does not run it\\)"))) << r.out;
	EXPECT_EQ(r.out, last_line(kivcmd(suite, {"results", orphan}).out));

	// The run the agent runs is waited for to its end.
	start_run(suite, agent, "sleeper 1\n");
	std::string going = run_ids(suite).back();
	ts::ProcessResult to_end = kivcmd(suite, {"wait", going});
	EXPECT_EQ(to_end.exit_code, 0) << to_end.out << to_end.err;
}

TEST(WaitForARun, OnATerminalKeepsOneLiveProgressLine)
{
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent,
		  "reporter 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device ERROR: bad\n"
		  "sleeper 60\n");
	std::string run = started_run(suite);
	ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; }));
	// script(1) gives kivcmd a terminal for its standard output.
	ts::ProgramOptions o;
	o.env = {suite.env()};
	// With -e script returns kivcmd's exit status, which the check for 3 depends on; -q and -f
	// keep its own messages out and flush the output, and the typescript goes to /dev/null.
	ts::ProcessResult r = ts::run_program(
		{"/usr/bin/script", "-qefc", suite.bin + "/kivcmd wait --timeout 0.5", "/dev/null"}, o);
	EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
	// Carriage return and ESC [K go back to the line's start and erase it, so each redraw replaces
	// the last. A search is used because the terminal output holds more than this text. The one
	// error comes from the reporter, although it exits with 0.
	EXPECT_TRUE(std::regex_search(r.out, std::regex(R"re(\r\x1b\[Ktest 2 of 2: sleeper, [0-9]+\.[0-9] s, 1 errors so far)re")))
		<< r.out;
	// The live line is cleared for the summary.
	EXPECT_TRUE(std::regex_search(r.out, std::regex(R"re(\r\x1b\[Krun )re" + run + R"re( \(case\.tvopt\): running;)re")))
		<< r.out;
}

TEST(WaitForARun, AfterARunWaitsForTheNextOneThatStarts)
{
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent, "reporter 0\n");
	std::string first = started_run(suite);
	ASSERT_EQ(kivcmd(suite, {"wait", first}).exit_code, 0);
	ts::ProcessResult runs = kivcmd(suite, {"runs"});
	EXPECT_EQ(runs.out, first + "\n");

	// The wait starts before the second run does, so the first run, already ended with 0, must be
	// passed over. A reporter ending with 4 makes the new run fail, which gives status 1.
	auto waiting = kivcmd_in_background(suite, {"wait", "--after", first, "--timeout", "20"});
	suite.option_file("case.tvopt", "reporter 4\n");
	ASSERT_EQ(agent.command("load case.tvopt"), "OK loaded 1 tests from case.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ts::ProcessResult r = waiting->wait(20s);
	EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
	runs = kivcmd(suite, {"runs"});
	std::smatch m;
	// The match keeps iterators into runs.out, so runs must not be assigned again while m is in
	// use.
	ASSERT_TRUE(std::regex_match(runs.out, m, std::regex(first + "\n([^\n]+)\n"))) << runs.out;
	// Run ids are compared as text here: a later run must sort after an earlier one.
	EXPECT_GT(m[1].str(), first);
	EXPECT_TRUE(std::regex_match(r.out, summary(m[1].str(), "FAIL"))) << r.out;
}

TEST(WaitForARun, NoSuchRunExits4AndABadCommandLine5)
{
	Suite suite(kPrograms);
	// No agent and no run at all.
	ts::ProcessResult none = kivcmd(suite, {"wait"});
	EXPECT_EQ(none.exit_code, 4) << none.err;
	EXPECT_NE(none.err.find("(the agent is not running)"), std::string::npos) << none.err;
	EXPECT_EQ(kivcmd(suite, {"wait", "--after", "20261223T000000.000000Z-1"}).exit_code, 4);

	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ts::ProcessResult missing = kivcmd(suite, {"wait", "20261223T000000.000000Z-1"});
	EXPECT_EQ(missing.exit_code, 4) << missing.err;
	EXPECT_EQ(missing.err.rfind("kivcmd wait: no run 20261223T000000.000000Z-1 (no ", 0), 0u) << missing.err;
	// The stream that is not there: the reason names the call that failed.
	ts::ProcessResult no_stream = kivcmd(suite, {"results", "20261223T000000.000000Z-1"});
	EXPECT_EQ(no_stream.exit_code, 4);
	EXPECT_EQ(no_stream.err.rfind("kivcmd results: no run 20261223T000000.000000Z-1: ", 0), 0u) << no_stream.err;
	EXPECT_NE(no_stream.err.find(".jsonl: open: No such file or directory\n"), std::string::npos) << no_stream.err;

	const std::vector<std::vector<std::string>> bad = {
		{"wait", "--timeout", "soon"}, {"wait", "--timeout", "-1"}, {"wait", "a", "b"},
		{"wait", "../../etc/passwd"},  {"wait", "--frob"},          {"results", "--frob"},
		{"runs", "x"},
	};
	for (const std::vector<std::string> &words : bad) {
		ts::ProcessResult r = kivcmd(suite, words);
		EXPECT_EQ(r.exit_code, 5) << words[0] << " " << words[1];
		EXPECT_NE(r.err.find("(kivcmd --help shows the commands)\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST(ResultsOfARun, ATableOfItsTestsAndTheStreamItselfWithJson)
{
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent,
		  "reporter 0\n"
		  "reporter 3 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device ERROR: the disk is cold\n"
		  "selfkill 10\n");
	std::string run = started_run(suite);
	ASSERT_EQ(kivcmd(suite, {"wait", run}).exit_code, 1);

	ts::ProcessResult table = kivcmd(suite, {"results"});
	EXPECT_EQ(table.exit_code, 0) << table.err;
	std::istringstream in(table.out);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 6u) << table.out;
	EXPECT_EQ(lines[0], "run " + run + ": case.tvopt");
	const std::regex rows[] = {
		std::regex(" +1 +reporter +ended \\(exit status 0\\) +[0-9.]+ s +0"),
		std::regex(" +2 +reporter +ended \\(exit status 3\\) +[0-9.]+ s +1  Diagnostic\\.reporter\\.7: the disk is cold"),
		std::regex(" +3 +selfkill +stopped: killed by signal 10 \\(SIGUSR1\\) +[0-9.]+ s +0"),
	};
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(std::regex_match(lines[2 + i], rows[i])) << lines[2 + i];
	for (const std::string &line : lines)
		EXPECT_TRUE(line.empty() || line.back() != ' ') << "a row that ends in a blank: \"" << line << "\"";
	EXPECT_TRUE(std::regex_match(lines[5] + "\n", summary(run, "FAIL"))) << lines[5];

	ts::ProcessResult json = kivcmd(suite, {"results", run, "--json"});
	EXPECT_EQ(json.exit_code, 0);
	EXPECT_EQ(json.out, ts::read_file(stream_path(suite, run)));

	// An operator who is not root reads the same, from the files alone.
	ASSERT_EQ(chmod(suite.dir.path().c_str(), 0755), 0);
	ts::ProgramOptions o;
	o.env = {suite.env()};
	const std::string nobody[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
	ts::ProcessResult waited = ts::run_program({nobody[0], nobody[1], nobody[2], nobody[3], suite.bin + "/kivcmd", "wait", run}, o);
	EXPECT_EQ(waited.exit_code, 1) << waited.err;
	EXPECT_TRUE(std::regex_match(waited.out, summary(run, "FAIL"))) << waited.out << waited.err;
	ts::ProcessResult shown = ts::run_program({nobody[0], nobody[1], nobody[2], nobody[3], suite.bin + "/kivcmd", "results"}, o);
	EXPECT_EQ(shown.exit_code, 0) << shown.err;
	EXPECT_EQ(shown.out, table.out);
}

// Where the errors column ends in a line of the run table: its counts are
// right-aligned under its heading; npos when the line has none.
size_t errors_column_end(const std::string &line)
{
	std::smatch m;
	if (std::regex_search(line, m, std::regex("^ +step +test +how it ended +duration +errors")) ||
	    std::regex_search(line, m, std::regex("^ +[0-9]+ +[^ ]+ +.* +(-|[0-9]+\\.[0-9] s) +[0-9]+")))
		return (size_t)m.length(0);
	return std::string::npos;
}

// Names and ways of ending longer than the table's usual widths: every row's
// columns stay under their headings.
TEST(ResultsOfARun, TheColumnsLineUpWhateverTheNamesAndHowTheTestsEnded)
{
	Suite suite(kPrograms);
	const std::string long_name = "reporter_of_a_long_name";
	ASSERT_EQ(link((suite.bin + "/reporter").c_str(), (suite.bin + "/" + long_name).c_str()), 0) << strerror(errno);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	start_run(suite, agent,
		  "reporter 0\n"
		  "selfkill 10\n"
		  "selfkill 40\n"
		  "limit=1 sleeper 60\n" +
			  long_name + " 3 2 Diagnostic." + long_name + ".7 12/23/26 10:00:00 " + long_name +
			  " unknown_device ERROR: cold\n");
	std::string run = started_run(suite);
	ASSERT_EQ(kivcmd(suite, {"wait", run}).exit_code, 1);
	ts::ProcessResult table = kivcmd(suite, {"results", run});
	ASSERT_TRUE(table.exited && table.exit_code == 0) << table.err;
	std::istringstream in(table.out);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 8u) << table.out;
	// Each row says what it said, in its own column.
	const char *const hows[] = {"ended \\(exit status 0\\)", "stopped: killed by signal 10 \\(SIGUSR1\\)",
				    "stopped: killed by signal 40 \\([^)]*\\)", "stopped: time limit of 1 s reached",
				    "ended \\(exit status 3\\)"};
	const char *const names[] = {"reporter", "selfkill", "selfkill", "sleeper", "reporter_of_a_long_name"};
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(" +" + std::to_string(i + 1) + " +" + names[i] + " +" +
								      hows[i] + " +[0-9.]+ s +[01]( .*)?")))
			<< lines[2 + i];
	EXPECT_NE(lines[6].find(" 1  Diagnostic." + long_name + ".7: cold"), std::string::npos) << lines[6];
	size_t heading = errors_column_end(lines[1]);
	ASSERT_NE(heading, std::string::npos) << lines[1];
	for (int i = 2; i < 7; i++)
		EXPECT_EQ(errors_column_end(lines[i]), heading) << table.out;
	// Each column starts where its heading does.
	for (const char *column : {"how it ended", "test"})
		for (int i = 2; i < 7; i++) {
			size_t at = lines[1].find(column);
			ASSERT_LT(at, lines[i].size());
			EXPECT_TRUE(lines[i][at - 1] == ' ' && lines[i][at] != ' ') << column << "\n" << table.out;
		}
}

// kivcmd results of run: its one step's row says how as "how it ended", and
// the summary says verdict.
void expect_shown(const Suite &suite, const std::string &run, const std::string &how, const std::string &verdict)
{
	ts::ProcessResult table = kivcmd(suite, {"results", run});
	ASSERT_TRUE(table.exited && table.exit_code == 0) << table.out << table.err;
	std::istringstream in(table.out);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 4u) << table.out;
	EXPECT_TRUE(std::regex_match(lines[2], std::regex(" +1 +sleeper +" + how + " +[0-9.]+ s +0"))) << lines[2];
	EXPECT_TRUE(std::regex_match(lines[3] + "\n", summary(run, verdict))) << lines[3];
}

// A stream without its end is running only while the live agent runs it: one
// whose agent was killed, or one that the live agent does not run, is not
// ended, and nobody will end it before the next agent starts.
TEST(ResultsOfARun, AStreamWithoutItsEndIsRunningOnlyWhileTheLiveAgentRunsIt)
{
	Suite suite(kPrograms);
	std::string run, orphan;
	pid_t sleeper = 0;
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		start_run(suite, agent, "sleeper 60\n");
		run = started_run(suite);
		ASSERT_TRUE(ts::wait_until([&] { return (sleeper = started_test(suite, "sleeper")) != 0; }));
		ASSERT_TRUE(ts::wait_until([&] {
			return ts::read_file(stream_path(suite, run)).find("testStepStart") != std::string::npos;
		}));
		// A copy of the open stream under another id: no agent runs it.
		orphan = run + "x";
		{
			std::ofstream(stream_path(suite, orphan)) << ts::read_file(stream_path(suite, run));
		}
		expect_shown(suite, run, "running", "running");
		expect_shown(suite, orphan, "not ended", "not ended \\(the agent does not run it\\)");

		agent.stop(SIGKILL);
		expect_shown(suite, run, "not ended", "not ended \\(its agent is gone\\)");
		expect_shown(suite, orphan, "not ended", "not ended \\(its agent is gone\\)");
	}
	// Nothing ends a killed agent's test here: it goes by its pid.
	ASSERT_NE(sleeper, 0);
	kill(sleeper, SIGKILL);
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(sleeper); }));
	// The next agent ends the stream (and removes the killed one's queues).
	Agent next(suite);
	ASSERT_TRUE(next.started());
	expect_shown(suite, run, "ERROR", "did not complete \\(cut off: the agent ended\\)");
}

}  // namespace
}  // namespace agent_test

namespace agent_test {
namespace {

// A FIFO or a link named like a stream is no run: refused at once with a
// clear word, never waited on or followed, and not listed.
TEST(StreamFiles, AFileNamedLikeAStreamThatIsNoRegularFileIsRefused)
{
	Suite suite({"kivcmd"});
	const std::string folder = suite.logdir + "/results";
	ASSERT_EQ(mkdir(suite.logdir.c_str(), 0755) == 0 || errno == EEXIST, true);
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
	const std::string fifo = "20270101T000000.000000Z-1", link = "20270101T000000.000001Z-2";
	ASSERT_EQ(mkfifo((folder + "/" + fifo + ".jsonl").c_str(), 0644), 0) << strerror(errno);
	ASSERT_EQ(symlink("/etc/passwd", (folder + "/" + link + ".jsonl").c_str()), 0) << strerror(errno);
	struct Case {
		std::vector<std::string> words;
		const char *why;
	};
	const Case cases[] = {
		{{"wait", fifo, "--timeout", "3"}, "not a regular file"},
		{{"results", fifo}, "not a regular file"},
		{{"results", fifo, "--json"}, "not a regular file"},
		{{"wait", link, "--timeout", "3"}, "a symbolic link"},
		{{"results", link}, "a symbolic link"},
		{{"results", link, "--json"}, "a symbolic link"},
	};
	for (const Case &c : cases) {
		ts::ProcessResult r = kivcmd(suite, c.words);
		EXPECT_TRUE(r.exited && r.exit_code == 4) << c.words[0] << " " << c.words[1] << r.out << r.err;
		EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find("root:"), std::string::npos) << r.out;
	}
	ts::ProcessResult runs = kivcmd(suite, {"runs"});
	EXPECT_TRUE(runs.exited && runs.exit_code == 0) << runs.err;
	EXPECT_EQ(runs.out, "");
}

}  // namespace
}  // namespace agent_test

namespace agent_test {
namespace {

// A damaged stream whose testRunStart is lost: no duration of the run is
// shown (never one counted from 1970), a step's own is.
TEST(StreamFiles, AStreamWithoutItsStartShowsNoDurationOfTheRun)
{
	Suite suite({"kivcmd"});
	const std::string folder = suite.logdir + "/results";
	ASSERT_EQ(mkdir(suite.logdir.c_str(), 0755) == 0 || errno == EEXIST, true);
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
	const std::string run = "20270101T000000.000000Z-1";
	const std::string stamp = "\"timestamp\":\"2027-01-01T00:00:0";
	std::ofstream(folder + "/" + run + ".jsonl")
		<< "{\"sequenceNumber\":0," << stamp << "0.000000Z\",\"schemaVersion\":{\"major\":2,\"minor\":0}}\n"
		<< "{\"sequenceNumber\":2," << stamp << "1.000000Z\",\"testStepArtifact\":{\"testStepId\":\"1\","
		<< "\"testStepStart\":{\"name\":\"cputest\"}}}\n"
		<< "{\"sequenceNumber\":3," << stamp << "3.000000Z\",\"testStepArtifact\":{\"testStepId\":\"1\","
		<< "\"testStepEnd\":{\"status\":\"COMPLETE\"}}}\n"
		<< "{\"sequenceNumber\":4," << stamp << "4.000000Z\",\"testRunArtifact\":{\"testRunEnd\":"
		<< "{\"status\":\"COMPLETE\",\"result\":\"PASS\"}}}\n";
	ts::ProcessResult table = kivcmd(suite, {"results", run});
	ts::ProcessResult wait = kivcmd(suite, {"wait", run, "--timeout", "3"});
	ASSERT_TRUE(table.exited && table.exit_code == 0) << table.out << table.err;
	ASSERT_TRUE(wait.exited) << wait.err;
	std::regex from_1970("[0-9]{6,}\\.[0-9] s");
	for (const std::string &out : {table.out, wait.out}) {
		EXPECT_FALSE(std::regex_search(out, from_1970)) << out;
		EXPECT_NE(out.find(" errors\n"), std::string::npos) << out;
	}
	EXPECT_NE(table.out.find("2.0 s"), std::string::npos) << table.out;
}

}  // namespace
}  // namespace agent_test
