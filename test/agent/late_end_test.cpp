// A run whose last lines a full tmpfs kept out of its stream, the disk freed
// only seconds after the run ended: the end the agent writes then stands for
// the run's real end, not for the moment it is written. The steps' and the
// run's durations that kivcmd shows leave the outage out, the summary's
// counts agree with its verdict, the checker accepts the stream, and the
// log counts the lines lost: as the run ends, when the log can take it.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "small_tmpfs.h"
#include "test_support.h"

namespace agent_test {
namespace {

// Long enough that a time stamp of the moment of writing cannot pass for
// one of the run's end.
constexpr double kOutage = 5.0;
// Rounding of the stamps and of kivcmd's tenths.
constexpr double kSlack = 0.15;

// The time stamp of each line of a stream, in its order.
std::vector<double> line_times(const std::string &text)
{
	std::vector<double> found;
	std::regex re("\"timestamp\":\"([^\"]+)\"");
	for (std::sregex_iterator i(text.begin(), text.end(), re), end; i != end; ++i)
		found.push_back(stamp_time((*i)[1].str()));
	return found;
}

// The seconds at the end of a table row or summary ("..., 0.1 s"); -1 when none.
double shown_seconds(const std::string &text)
{
	std::smatch m;
	if (!std::regex_search(text, m, std::regex("([0-9]+\\.[0-9]) s( |$)")))
		return -1;
	return std::stod(m[1].str());
}

struct LateCase {
	const char *name;
	bool whole_log_folder;	// the log is on the full disk too
};

const LateCase kCases[] = {
	{"ResultsFolderFull", false},
	{"LogFolderFull", true},
};

void PrintTo(const LateCase &c, std::ostream *os)
{
	*os << c.name;
}

class LateEnd : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateEnd, TheEndKeepsTheTimeTheRunEnded)
{
	const LateCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "a tmpfs needs root";
	Suite suite({"diagmond", "reporter", "kivcmd"});
	const std::string results = suite.logdir + "/results";
	SmallTmpfs disk(c.whole_log_folder ? suite.logdir : results);
	if (!disk.mounted())
		GTEST_SKIP() << disk.why();
	// A test that ends when the file go (its last argument) appears, then
	// one that passes at once.
	const std::string go = suite.dir.file("go");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
	suite.option_file("two.tvopt", "waiter " + go + "\nreporter 0\n");
	suite.option_file("pass.tvopt", "reporter 0\n");
	auto agent = std::make_unique<Agent>(suite);
	ASSERT_TRUE(agent->started());
	ASSERT_EQ(agent->command("load two.tvopt"), "OK loaded 2 tests from two.tvopt");
	ASSERT_EQ(agent->command("start"), "DONE started 2 tests");
	const std::string run = status_run(*agent);
	ASSERT_FALSE(run.empty());
	const std::string stream = stream_path(suite, run);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; }));

	ASSERT_NO_FATAL_FAILURE(disk.fill());
	// Reports that take the room left in the stream's last page (a full
	// tmpfs still fills a page a file has begun): large ones, then the
	// smallest, one drain each.
	for (int i = 0; i < 15; i++)
		agent->report(4, "Diagnostic.waiter." + std::to_string(i) + " " + std::string(1000, 'a' + i));
	ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	for (int i = 0; i < 16; i++) {
		agent->report(4, "x");
		ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	}
	const double go_at = wall_now();
	suite.dir.write("go", "");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, ""); }, 30s)) << agent->command("status /");
	// The run's end is before the agent says it is idle.
	const double ended_by = wall_now();
	ASSERT_EQ(ts::read_file(stream).find("testRunEnd"), std::string::npos) << "the disk was not full";
	const std::string lost_line = "results lines were not written: write results/" + run + ".jsonl: ";
	const std::string log_at_end = suite.log();
	const std::string before = ts::read_file(stream);
	const size_t had = line_times(before).size();

	// The disk stays full for a while, then the next run's start ends the
	// stream.
	std::this_thread::sleep_for(std::chrono::duration<double>(kOutage));
	const double freed_at = wall_now();
	ASSERT_NO_FATAL_FAILURE(disk.free_space());
	ASSERT_EQ(agent->command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
	ASSERT_EQ(agent->command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, run); }, 30s)) << agent->command("status /");

	const std::string text = ts::read_file(stream);
	ASSERT_EQ(text.rfind(before, 0), 0u) << text;
	ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
	EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err << text;
	EXPECT_NE(text.find("\"symptom\":\"results-incomplete\""), std::string::npos) << text;
	EXPECT_NE(text.find("\"testRunEnd\":{\"status\":\"ERROR\",\"result\":\"PASS\"}"), std::string::npos) << text;
	// Each line written late stands for a moment between the waiter's end
	// and the run's: none carries the time it was written.
	std::vector<double> times = line_times(text);
	ASSERT_GT(times.size(), had) << text;
	for (size_t i = had; i < times.size(); i++) {
		EXPECT_GE(times[i], go_at - kSlack) << "line " << i << "\n" << text;
		EXPECT_LE(times[i], ended_by + kSlack) << "line " << i << "\n" << text;
		EXPECT_GE(freed_at - times[i], kOutage - kSlack) << "line " << i << "\n" << text;
	}

	// kivcmd: the waiter's and the run's durations leave the outage out,
	// and with the verdict PASS every test is either passed or not known.
	ts::ProcessResult shown = kivcmd(suite, {"results", run});
	EXPECT_TRUE(shown.exited && shown.exit_code == 0) << shown.out << shown.err;
	std::smatch row;
	ASSERT_TRUE(std::regex_search(shown.out, row, std::regex("\n  1 +waiter [^\n]*"))) << shown.out;
	if (text.find("\"testStepId\":\"1\",\"error\":{\"symptom\":\"results-incomplete\"") != std::string::npos) {
		EXPECT_NE(row[0].str().find(" results not written "), std::string::npos) << shown.out;
	}
	double step_s = shown_seconds(row[0].str());
	EXPECT_GE(step_s, 0) << shown.out;
	EXPECT_LT(step_s, kOutage - 1) << shown.out;
	std::smatch summary;
	ASSERT_TRUE(std::regex_search(shown.out, summary,
				      std::regex("run " + run + " \\(two.tvopt\\): PASS \\(results incomplete: lines were "
						 "not written\\); ([0-9]+) of 2 tests passed(, ([0-9]+) not known "
						 "\\(results not written\\))?, 0 errors, [^\n]*")))
		<< shown.out;
	int passed = std::stoi(summary[1].str());
	int unknown = summary[3].matched ? std::stoi(summary[3].str()) : 0;
	EXPECT_EQ(passed + unknown, 2) << shown.out;
	double run_s = shown_seconds(summary[0].str());
	EXPECT_GE(run_s, step_s) << shown.out;
	EXPECT_LT(run_s, kOutage - 1) << shown.out;

	// The log counts the lines lost (a line for each time writing failed
	// and worked again) as the stream's end does, each once; a log that
	// can take it does so before its "run ended" line.
	std::smatch in_stream;
	ASSERT_TRUE(std::regex_search(text, in_stream, std::regex("\"message\":\"([0-9]+) results lines were not written")))
		<< text;
	const long lost = std::stol(in_stream[1].str());
	EXPECT_GT(lost, 0);
	std::string log = suite.log();
	EXPECT_EQ(summed(log, lost_line), lost) << log;
	if (!c.whole_log_folder) {
		size_t end_at = log_at_end.find("run ended: 2 tests run, 0 failed");
		ASSERT_NE(end_at, std::string::npos) << log_at_end;
		EXPECT_EQ(summed(log_at_end.substr(0, end_at), lost_line), lost) << log_at_end;
	}
	EXPECT_NE(log.find("results/" + run + ".jsonl is ended: it is incomplete"), std::string::npos) << log;

	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(FullDisk, LateEnd, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<LateCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace agent_test
