// The agent's files when writing them fails part-way: a real agent under a
// file-size limit (RLIMIT_FSIZE set on it with prlimit) meets EFBIG at the
// size the test picks, after a short write. It must stay up, keep only whole
// lines in its log and in a run's results stream, and count what it lost.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

const std::vector<std::string> kPrograms = {"diagmond", "sleeper"};



// The lines of a file; *whole false when its last line has no line break.
std::vector<std::string> lines_of(const std::string &text, bool *whole)
{
	*whole = text.empty() || text.back() == '\n';
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}



TEST(FileSizeLimit, TheAgentStaysUpAndItsLogKeepsOnlyWholeLines)
{
	Suite suite(kPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// Room for about two and a half of the reports below: one is cut by a
	// short write, the next write fails with EFBIG.
	ASSERT_NO_FATAL_FAILURE(limit_files(agent.pid(), (rlim_t)file_size(suite.logfile) + 2500));
	std::set<std::string> sent;
	for (int i = 0; i < 12; i++) {
		std::string line = "Diagnostic.fx." + std::to_string(i) + " full " + std::string(1000, 'a' + i);
		agent.report(4, line);
		sent.insert(line);
	}
	const std::string lost = "diagmond: write " + suite.logfile +
				 ": File too large; log lines are lost until it can be written\n";
	ASSERT_TRUE(ts::wait_until([&] { return agent.errors_so_far().find(lost) != std::string::npos; }))
		<< "agent " << (process_gone(agent.pid()) ? "gone" : "up") << "; " << agent.errors_so_far();
	// Every report taken and tried before the limit goes.
	ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent.report_queue()) == 0; }));
	EXPECT_EQ(agent.command("status /"), "idle: no run yet");
	ASSERT_NO_FATAL_FAILURE(limit_files(agent.pid(), RLIM_INFINITY));
	const std::string again = "Diagnostic.fx.99 written again";
	agent.report(4, again);
	sent.insert(again);
	ASSERT_TRUE(suite.log_has(again)) << suite.log();
	EXPECT_FALSE(process_gone(agent.pid()));

	bool whole;
	std::vector<std::string> lines = lines_of(suite.log(), &whole);
	EXPECT_TRUE(whole);
	long written = 0;
	for (const std::string &line : lines) {
		if (sent.count(line) > 0)
			written++;
		else
			EXPECT_EQ(line.rfind("diagmond: ", 0), 0u) << "a torn line: " << line.substr(0, 80);
	}
	// A short line can still fit below the limit where a long one did not:
	// the losses may be told in more than one line, which add up.
	long lost_count = summed(suite.log(), "log lines were lost: write the log: File too large");
	EXPECT_GT(lost_count, 0) << suite.log();
	EXPECT_EQ(lost_count, (long)sent.size() - written);
	ts::ProcessResult r = agent.stop(SIGINT);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
}

TEST(FileSizeLimit, AResultsStreamKeepsOnlyWholeLinesAndItsFailureIsSaidOnce)
{
	Suite suite(kPrograms);
	suite.option_file("wait.tvopt", "sleeper 60\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load wait.tvopt"), "OK loaded 1 tests from wait.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; })) << suite.log();
	const std::string stream = stream_path(suite, started_run(suite));
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; }));
	// A short report takes about 25 bytes in the log and five times that in
	// the stream: the stream reaches the limit and the log does not.
	off_t limit = std::max(file_size(stream) + 5000, file_size(suite.logfile) + 4000);
	ASSERT_NO_FATAL_FAILURE(limit_files(agent.pid(), (rlim_t)limit));
	const int kReports = 120;
	for (int i = 0; i < kReports; i++)
		agent.report(4, "Diagnostic.other." + std::to_string(i) + " run log");
	ASSERT_TRUE(suite.log_has("Diagnostic.other." + std::to_string(kReports - 1) + " ")) << suite.log();
	ASSERT_LT(file_size(suite.logfile), limit);
	ASSERT_NO_FATAL_FAILURE(limit_files(agent.pid(), RLIM_INFINITY));
	agent.report(4, "Diagnostic.other.999 after the limit");
	ASSERT_EQ(agent.command("stop"), "DONE stopped " + started_run(suite));
	ASSERT_TRUE(suite.log_has("run ended: ")) << suite.log();

	std::string log = suite.log();
	EXPECT_EQ(occurrences(log, "results line"), 2) << log;
	EXPECT_EQ(occurrences(log, "results lines are not written until they can be: write results/"), 1) << log;
	long lost = counted(log, "results lines were not written: write results/");
	EXPECT_GT(lost, 0) << log;

	// Whole lines only, numbered without a gap: the checker accepts the
	// stream. The lines lost are the reports' that are not in it.
	bool whole;
	std::vector<std::string> lines = lines_of(ts::read_file(stream), &whole);
	EXPECT_TRUE(whole);
	std::regex form(R"(\{"sequenceNumber":[0-9]+,"timestamp":"[^"]+",.*\}\})");
	long reports = 0;
	for (const std::string &line : lines) {
		ASSERT_TRUE(std::regex_match(line, form)) << "not a whole line: " << line.substr(0, 120);
		reports += line.find("Diagnostic.other.") != std::string::npos;
	}
	ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
	EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err;
	EXPECT_EQ(lost + reports, kReports + 1);
	EXPECT_NE(lines.back().find("\"testRunEnd\""), std::string::npos);
	EXPECT_NE(ts::read_file(stream).find("Diagnostic.other.999 after the limit"), std::string::npos);
}

// The signals a process ignores, from its /proc status line "SigIgn:".
unsigned long long ignored_signals(pid_t pid)
{
	std::string status = ts::read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("SigIgn:\t");
	return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

TEST(FileSizeLimit, ATestStartsWithTheSignalAtItsDefault)
{
	Suite suite(kPrograms);
	suite.option_file("wait.tvopt", "sleeper 60\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	const unsigned long long xfsz = 1ULL << (SIGXFSZ - 1);
	EXPECT_NE(ignored_signals(agent.pid()) & xfsz, 0u);
	ASSERT_EQ(agent.command("load wait.tvopt"), "OK loaded 1 tests from wait.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return started_test(suite, "sleeper") != 0; })) << suite.log();
	pid_t test = started_test(suite, "sleeper");
	// Past exec: the program is the sleeper, not the agent's child before it.
	ASSERT_TRUE(ts::wait_until([&] {
		return ts::read_file("/proc/" + std::to_string(test) + "/comm") == "sleeper\n";
	}));
	EXPECT_EQ(ignored_signals(test) & xfsz, 0u);
	ASSERT_EQ(agent.command("stop"), "DONE stopped " + started_run(suite));
}

}  // namespace
}  // namespace agent_test
