// A run of several steps whose first step's end a full tmpfs kept out of its
// stream, the disk freed only once a later step has begun: every step that
// begins in the stream ends in it, the first where it ended (before anything
// of a later step) and at the moment it ended, and the checker accepts the
// stream.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

// Rounding of the stamps.
constexpr double kSlack = 0.15;
// Long enough that a time stamp of the moment of writing cannot pass for
// one of the first step's end.
constexpr double kOutage = 1.0;

struct StreamLine {
	double at;
	int step;		// its testStepId, 0 for a run's line
	std::string text;
};

std::vector<StreamLine> stream_lines(const std::string &text)
{
	std::vector<StreamLine> lines;
	std::regex stamp("\"timestamp\":\"([^\"]+)\"");
	std::regex step("\"testStepId\":\"([0-9]+)\"");
	size_t from = 0;
	for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
		StreamLine l{0, 0, text.substr(from, nl - from)};
		std::smatch m;
		if (std::regex_search(l.text, m, stamp))
			l.at = stamp_time(m[1].str());
		if (std::regex_search(l.text, m, step))
			l.step = std::stoi(m[1].str());
		lines.push_back(l);
	}
	return lines;
}

struct StepsCase {
	const char *name;
	int steps;		// waiters, each ending when its go file appears
	bool report_after_free;	// the last step reports once the disk has room
};

const StepsCase kCases[] = {
	{"FreedBeforeTheSecondStepEnds", 2, false},
	{"FreedBeforeTheSecondStepReports", 2, true},
	{"FreedBeforeTheThirdStepEnds", 3, false},
};

void PrintTo(const StepsCase &c, std::ostream *os)
{
	*os << c.name;
}

class StepLateEnd : public ::testing::TestWithParam<StepsCase> {};

TEST_P(StepLateEnd, EveryStepBegunEndsWhereAndWhenItEnded)
{
	const StepsCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "a tmpfs needs root";
	Suite suite({"diagmond", "kivcmd"});
	const std::string results = suite.logdir + "/results";
	SmallTmpfs disk(results);
	if (!disk.mounted())
		GTEST_SKIP() << disk.why();
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
	std::string options;
	for (int i = 1; i <= c.steps; i++)
		options += "waiter " + suite.dir.file("go" + std::to_string(i)) + "\n";
	suite.option_file("steps.tvopt", options);
	auto agent = std::make_unique<Agent>(suite);
	ASSERT_TRUE(agent->started());
	ASSERT_EQ(agent->command("load steps.tvopt"), "OK loaded " + std::to_string(c.steps) + " tests from steps.tvopt");
	ASSERT_EQ(agent->command("start"), "DONE started " + std::to_string(c.steps) + " tests");
	const std::string run = status_run(*agent);
	ASSERT_FALSE(run.empty());
	const std::string stream = stream_path(suite, run);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; }));

	ASSERT_NO_FATAL_FAILURE(disk.fill());
	// Reports that take the room left in the stream's last page, as the
	// first step's (a full tmpfs still fills a page a file has begun).
	for (int i = 0; i < 15; i++)
		agent->report(4, "Diagnostic.waiter." + std::to_string(i) + " " + std::string(1000, 'a' + i));
	ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	for (int i = 0; i < 16; i++) {
		agent->report(4, "x");
		ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	}
	const std::string before = ts::read_file(stream);

	// Every step but the last ends on the full disk; the last has begun.
	const double first_go_at = wall_now();
	for (int i = 1; i < c.steps; i++) {
		suite.dir.write("go" + std::to_string(i), "");
		ASSERT_TRUE(suite.log_has("test waiter started", i + 1)) << suite.log();
	}
	const double last_begun_by = wall_now();
	ASSERT_EQ(ts::read_file(stream), before) << "the disk was not full";

	std::this_thread::sleep_for(std::chrono::duration<double>(kOutage));
	const double freed_at = wall_now();
	ASSERT_NO_FATAL_FAILURE(disk.free_space());
	if (c.report_after_free) {
		agent->report(4, "Diagnostic.waiter.99 12/23/26 21:00:00 waiter dev INFO: room again");
		ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
	}
	suite.dir.write("go" + std::to_string(c.steps), "");
	ASSERT_TRUE(ts::wait_until([&] { return idle_after_run(*agent, ""); }, 30s)) << agent->command("status /");

	const std::string text = ts::read_file(stream);
	ASSERT_EQ(text.rfind(before, 0), 0u) << text;
	ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
	EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err << text;

	// Each step that begins in the stream ends there, once, and no line of
	// another step comes between its start and its end.
	std::vector<StreamLine> lines = stream_lines(text);
	std::map<int, int> starts, ends;
	int open = 0;
	for (size_t i = 0; i < lines.size(); i++) {
		const StreamLine &l = lines[i];
		if (l.step == 0)
			continue;
		if (l.text.find("\"testStepStart\"") != std::string::npos) {
			EXPECT_EQ(open, 0) << "step " << l.step << " begins while step " << open << " is open\n" << text;
			starts[l.step]++;
			open = l.step;
			continue;
		}
		EXPECT_EQ(l.step, open) << "line " << i << "\n" << text;
		if (l.text.find("\"testStepEnd\"") != std::string::npos) {
			ends[l.step]++;
			open = 0;
		}
	}
	EXPECT_EQ(starts[1], 1) << text;
	EXPECT_EQ(starts, ends) << text;
	EXPECT_EQ(starts[c.steps], 1) << "the last step, which began once the disk had room\n" << text;

	// The first step's end, written late, stands for the moment it ended:
	// after its go file appeared, before the last step had begun and long
	// before the disk had room.
	const size_t had = stream_lines(before).size();
	bool first_ended = false;
	for (size_t i = had; i < lines.size(); i++) {
		if (lines[i].step != 1)
			continue;
		EXPECT_GE(lines[i].at, first_go_at - kSlack) << "line " << i << "\n" << text;
		EXPECT_LE(lines[i].at, last_begun_by + kSlack) << "line " << i << "\n" << text;
		EXPECT_GE(freed_at - lines[i].at, kOutage - kSlack) << "line " << i << "\n" << text;
		first_ended = first_ended || lines[i].text.find("\"testStepEnd\"") != std::string::npos;
	}
	EXPECT_TRUE(first_ended) << text;
	EXPECT_NE(text.find("\"testStepId\":\"1\",\"error\":{\"symptom\":\"results-incomplete\""), std::string::npos)
		<< text;
	EXPECT_NE(text.find("\"testRunEnd\":{\"status\":\"ERROR\",\"result\":\"PASS\"}"), std::string::npos) << text;

	// kivcmd reads the stream as the checker does: every test is either
	// passed or not known.
	ts::ProcessResult shown = kivcmd(suite, {"results", run});
	EXPECT_TRUE(shown.exited && shown.exit_code == 0) << shown.out << shown.err;
	std::smatch summary;
	ASSERT_TRUE(std::regex_search(shown.out, summary,
				      std::regex("run " + run + " \\(steps.tvopt\\): PASS \\(results incomplete: lines "
						 "were not written\\); ([0-9]+) of " + std::to_string(c.steps) +
						 " tests passed(, ([0-9]+) not known \\(results not written\\))?")))
		<< shown.out;
	int passed = std::stoi(summary[1].str());
	int unknown = summary[3].matched ? std::stoi(summary[3].str()) : 0;
	EXPECT_EQ(passed + unknown, c.steps) << shown.out;

	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(FullDisk, StepLateEnd, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<StepsCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace agent_test
