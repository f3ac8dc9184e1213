// kiv.prom, read with the real Prometheus text parser and checked against the
// runs that produced it.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
namespace fs = std::filesystem;

// Wall-clock seconds with the fraction kept, so that two readings can bracket the end timestamp
// the agent exports: tv_sec 10 with tv_nsec 500000000 gives 10.5.
double now_unix()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A copy of the reporter under another test name.
void add_reporter_as(const Suite &suite, const std::string &name)
{
	// copy_file throws when the target is already there, so a name can be added once per suite.
	fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/" + name);
}

// A parse error is recorded as a failure but does not end the test. Since the waits below poll
// through here, the file has to parse at every moment it is read, also while the agent is updating
// it.
std::map<std::string, double> samples(const std::string &file)
{
	std::string error;
	std::map<std::string, double> s = fleet_test::parse_prometheus(file, &error);
	EXPECT_EQ(error, "") << ts::read_file(file);
	return s;
}

ino_t inode(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Metrics, TheFileSaysWhatTheRunsDid)
{
	Suite suite({"diagmond", "sleeper"});
	add_reporter_as(suite, "alpha");
	add_reporter_as(suite, "beta");
	suite.option_file("mixed.tvopt",
			  "alpha 0 4 Diagnostic.alpha.1 12/23/26 21:00:00 alpha dev INFO: fine\n"
			  "beta 1 2 Diagnostic.beta.2 12/23/26 21:00:00 beta dev ERROR: broken\n"
			  "alpha 0 2 Diagnostic.alpha.3 12/23/26 21:00:00 alpha dev ERROR: once\n");
	suite.option_file("good.tvopt", "alpha 0\n");
	suite.option_file("long.tvopt", "limit=60 sleeper 30\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());

	// Before any run: no last run, nothing active, every type at 0.
	std::map<std::string, double> s = samples(prom);
	EXPECT_EQ(s.count("kiv_last_run_success"), 0u);
	EXPECT_EQ(s["kiv_run_active"], 0);
	EXPECT_EQ(s["kiv_reports_total{type=\"ERROR\"}"], 0);
	EXPECT_EQ(s["kiv_forward_dropped_total"], 0);

	ASSERT_EQ(agent.command("load mixed.tvopt"), "OK loaded 3 tests from mixed.tvopt");
	double before = now_unix();
	ASSERT_EQ(agent.command("start"), "DONE started 3 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom).count("kiv_last_run_success") == 1; }));
	double after = now_unix();
	s = samples(prom);
	EXPECT_EQ(s["kiv_run_active"], 0);
	EXPECT_EQ(s["kiv_last_run_success"], 0);
	EXPECT_GE(s["kiv_last_run_end_timestamp_seconds"], before);
	EXPECT_LE(s["kiv_last_run_end_timestamp_seconds"], after);
	EXPECT_GT(s["kiv_last_run_duration_seconds"], 0);
	EXPECT_LE(s["kiv_last_run_duration_seconds"], after - before);
	const std::map<std::string, double> expected = {
		{"kiv_test_last_success{test=\"alpha\"}", 1},
		{"kiv_test_last_success{test=\"beta\"}", 0},
		{"kiv_test_runs_total{test=\"alpha\"}", 2},
		{"kiv_test_runs_total{test=\"beta\"}", 1},
		{"kiv_test_errors_total{test=\"alpha\"}", 1},
		{"kiv_test_errors_total{test=\"beta\"}", 1},
		{"kiv_reports_total{type=\"INFO\"}", 1},
		{"kiv_reports_total{type=\"ERROR\"}", 2},
		{"kiv_reports_total{type=\"FATAL\"}", 0},
		{"kiv_reports_total{type=\"LOGFILE\"}", 0},
		{"kiv_forward_dropped_total", 0},
	};
	for (const auto &[name, value] : expected) {
		ASSERT_EQ(s.count(name), 1u) << name;
		EXPECT_EQ(s[name], value) << name;
	}
	for (const char *test : {"alpha", "beta"}) {
		double d = s[std::string("kiv_test_last_duration_seconds{test=\"") + test + "\"}"];
		EXPECT_GT(d, 0) << test;
		EXPECT_LE(d, s["kiv_last_run_duration_seconds"]) << test;
	}

	// A run that goes shows as active; the file is replaced, not rewritten
	// in place, and no temporary file stays.
	ino_t first = inode(prom);
	ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom)["kiv_run_active"] == 1; }));
	EXPECT_NE(inode(prom), first);
	EXPECT_EQ(samples(prom)["kiv_last_run_success"], 0);
	agent.stop();
	s = samples(prom);
	EXPECT_EQ(s["kiv_run_active"], 0);
	EXPECT_EQ(s["kiv_last_run_success"], 0);	// the stop ended the long run
	const double stopped_end = s["kiv_last_run_end_timestamp_seconds"];
	EXPECT_FALSE(agent_test::file_exists(folder + "/kiv.prom.tmp"));

	// The next agent goes on from the last run the file showed, with its
	// counters afresh; a clean run is then a success.
	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	s = samples(prom);
	EXPECT_EQ(s["kiv_last_run_success"], 0);
	EXPECT_EQ(s["kiv_last_run_end_timestamp_seconds"], stopped_end);
	EXPECT_EQ(s["kiv_run_active"], 0);
	EXPECT_EQ(s.count("kiv_test_runs_total{test=\"alpha\"}"), 0u);
	ASSERT_EQ(next.command("load good.tvopt"), "OK loaded 1 tests from good.tvopt");
	ASSERT_EQ(next.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 3));
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom)["kiv_last_run_success"] == 1; }));
	s = samples(prom);
	EXPECT_GT(s["kiv_last_run_end_timestamp_seconds"], stopped_end);
	EXPECT_EQ(s["kiv_test_runs_total{test=\"alpha\"}"], 1);
}

// A run that went when its agent was killed is the last run for the next
// agent, and a failed one: a collector that alerts on a failed last run
// sees it.
TEST(Metrics, ARunCutOffByAKilledAgentIsTheFailedLastRunOfTheNext)
{
	Suite suite({"diagmond", "sleeper"});
	add_reporter_as(suite, "alpha");
	suite.option_file("good.tvopt", "alpha 0\n");
	suite.option_file("long.tvopt", "limit=60 sleeper 30\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	Agent killed(suite, {"-M", folder});
	ASSERT_TRUE(killed.started());
	ASSERT_EQ(killed.command("load good.tvopt"), "OK loaded 1 tests from good.tvopt");
	ASSERT_EQ(killed.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom)["kiv_last_run_success"] == 1; }));
	ASSERT_EQ(killed.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(killed.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom)["kiv_run_active"] == 1; }));
	killed.stop(SIGKILL);

	double before = now_unix();
	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	std::map<std::string, double> s = samples(prom);
	EXPECT_EQ(s["kiv_run_active"], 0);
	EXPECT_EQ(s["kiv_last_run_success"], 0);
	EXPECT_GE(s["kiv_last_run_end_timestamp_seconds"], before - 1);
	EXPECT_EQ(s["kiv_last_run_duration_seconds"], 0);
}

// The tests' last success and duration are gauges: a new agent, after one
// that stopped or one that was killed, goes on from those the file shows, so
// that an alert on a failed test stays on. The counters start at 0 again.
struct RestartCase {
	const char *name;
	int sig;
};

class MetricsRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(MetricsRestart, TheTestsLastSuccessAndDurationCarryOver)
{
	Suite suite({"diagmond"});
	add_reporter_as(suite, "alpha");
	add_reporter_as(suite, "crash");
	suite.option_file("mixed.tvopt", "alpha 0\ncrash 1\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	const std::string alpha_ok = "kiv_test_last_success{test=\"alpha\"}";
	const std::string crash_ok = "kiv_test_last_success{test=\"crash\"}";
	const std::string alpha_s = "kiv_test_last_duration_seconds{test=\"alpha\"}";
	const std::string crash_s = "kiv_test_last_duration_seconds{test=\"crash\"}";
	std::map<std::string, double> before;
	{
		Agent first(suite, {"-M", folder});
		ASSERT_TRUE(first.started());
		ASSERT_EQ(first.command("load mixed.tvopt"), "OK loaded 2 tests from mixed.tvopt");
		ASSERT_EQ(first.command("start"), "DONE started 2 tests");
		ASSERT_TRUE(ts::wait_until([&] { return samples(prom).count("kiv_last_run_success") == 1; }));
		before = samples(prom);
		ASSERT_EQ(before[alpha_ok], 1);
		ASSERT_EQ(before[crash_ok], 0);
		ASSERT_EQ(before["kiv_test_runs_total{test=\"crash\"}"], 1);
		first.stop(GetParam().sig);
	}
	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	std::map<std::string, double> s = samples(prom);
	ASSERT_EQ(s.count(crash_ok), 1u) << ts::read_file(prom);
	EXPECT_EQ(s[crash_ok], 0);
	EXPECT_EQ(s[alpha_ok], 1);
	// Written with six decimals and read back: the same figure.
	EXPECT_EQ(s[alpha_s], before[alpha_s]);
	EXPECT_EQ(s[crash_s], before[crash_s]);
	// A counter of this agent's shows once the test has counted something.
	EXPECT_EQ(s.count("kiv_test_runs_total{test=\"crash\"}"), 0u);
	EXPECT_EQ(s.count("kiv_test_errors_total{test=\"crash\"}"), 0u);
	EXPECT_EQ(s["kiv_last_run_success"], 0);
}

INSTANTIATE_TEST_SUITE_P(Agents, MetricsRestart,
			 ::testing::Values(RestartCase{"Stopped", SIGTERM}, RestartCase{"Killed", SIGKILL}),
			 [](const ::testing::TestParamInfo<RestartCase> &param) { return std::string(param.param.name); });

// A file left in the folder may be damaged or made by someone hostile: a
// test's figures carry over only from whole, well-formed pairs of lines.
TEST(Metrics, OnlyWellFormedTestFiguresCarryOver)
{
	Suite suite({"diagmond"});
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	struct Line {
		const char *success;	// the kiv_test_last_success line's rest after "{test=\""
		const char *duration;	// the duration's, nullptr for none
		const char *kept;	// the label as the new file shows it, nullptr when dropped
	};
	const std::string long_name(81, 'n');
	const std::string long_ok = "\"} 1";
	const std::vector<Line> lines = {
		{"good\"} 1", "good\"} 2.500000", "good"},
		{"failed\"} 0", "failed\"} 0.25", "failed"},
		{"q\\\"uote\"} 0", "q\\\"uote\"} 1", "q\"uote"},		// escaped quote
		{"nodur\"} 1", nullptr, nullptr},				// no duration
		{"two\"} 2", "two\"} 1", nullptr},				// not 0 or 1
		{"nan\"} 1", "nan\"} NaN", nullptr},
		{"neg\"} 1", "neg\"} -1", nullptr},
		{"inf\"} 1", "inf\"} +Inf", nullptr},
		{"huge\"} 1", "huge\"} 1e308", nullptr},			// more than the agent writes
		{"long\"} 1", "long\"} 10000001", nullptr},
		{"most\"} 1", "most\"} 10000000", "most"},
		{"junk\"} 1x", "junk\"} 1", nullptr},
		{"hex\"} 0x1", "hex\"} 1", nullptr},
		{"blank\"}  1", "blank\"} 1", nullptr},
		{"esc\\x41\"} 1", "esc\\x41\"} 1", nullptr},			// unknown escape
		{"ctl\x01\"} 1", "ctl\x01\"} 1", nullptr},			// a control byte
		{"\"} 1", "\"} 1", nullptr},					// empty name
		{"open 1", "open 1", nullptr},					// label not closed
	};
	std::string text = "kiv_run_active 0\n";
	for (const Line &l : lines)
		text += std::string("kiv_test_last_success{test=\"") + l.success + "\n";
	text += "kiv_test_last_success{test=\"" + long_name + long_ok + "\n";
	text += "kiv_test_last_success{test=\"good\"} 0\n";	// a second one counts for nothing
	text += "kiv_test_last_success{other=\"x\"} 1\n";
	for (const Line &l : lines)
		if (l.duration != nullptr)
			text += std::string("kiv_test_last_duration_seconds{test=\"") + l.duration + "\n";
	text += "kiv_test_last_duration_seconds{test=\"" + long_name + "\"} 1\n";
	text += "kiv_test_last_success{test=\"cut\"} 1\nkiv_test_last_duration_seconds{test=\"cut\"} 1";
	ts::TempDir scratch;
	ASSERT_EQ(rename(scratch.write("kiv.prom", text).c_str(), prom.c_str()), 0);
	ASSERT_EQ(chmod(prom.c_str(), 0644), 0);

	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());
	std::map<std::string, double> s = samples(prom);
	int kept = 0;
	for (const Line &l : lines) {
		if (l.kept == nullptr)
			continue;
		kept++;
		std::string label = std::string("{test=\"") + l.kept + "\"}";
		EXPECT_EQ(s.count("kiv_test_last_success" + label), 1u) << label << "\n" << ts::read_file(prom);
	}
	EXPECT_EQ(s["kiv_test_last_success{test=\"good\"}"], 1);
	EXPECT_EQ(s["kiv_test_last_duration_seconds{test=\"good\"}"], 2.5);
	EXPECT_EQ(s["kiv_test_last_success{test=\"failed\"}"], 0);
	EXPECT_EQ(s["kiv_test_last_duration_seconds{test=\"failed\"}"], 0.25);
	int shown = 0;
	for (const auto &sample : s)
		shown += sample.first.rfind("kiv_test_last_success{", 0) == 0;
	EXPECT_EQ(shown, kept) << ts::read_file(prom);
}

// As many tests as the file carries over, with the longest names and
// durations no agent wrote: the new file still fits, and is written.
TEST(Metrics, CarriedFiguresCannotMakeTheFileTooLong)
{
	Suite suite({"diagmond"});
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	std::string text = "kiv_run_active 0\nkiv_last_run_success 1\nkiv_last_run_end_timestamp_seconds 1e300\n"
			   "kiv_last_run_duration_seconds 1e300\n";
	auto name = [](int i) {
		std::string n = std::to_string(i);
		return n + std::string(80 - n.size(), 'n');
	};
	for (int i = 0; i < 512; i++)
		text += "kiv_test_last_success{test=\"" + name(i) + "\"} 1\n";
	for (int i = 0; i < 512; i++)
		text += "kiv_test_last_duration_seconds{test=\"" + name(i) + "\"} " + (i == 0 ? "9999999.5" : "1e308") + "\n";
	ts::TempDir scratch;
	ASSERT_EQ(rename(scratch.write("kiv.prom", text).c_str(), prom.c_str()), 0);
	ASSERT_EQ(chmod(prom.c_str(), 0644), 0);

	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(prom) != text; })) << suite.log();
	std::map<std::string, double> s = samples(prom);
	EXPECT_EQ(s["kiv_test_last_duration_seconds{test=\"" + name(0) + "\"}"], 9999999.5);
	EXPECT_EQ(s.count("kiv_test_last_success{test=\"" + name(1) + "\"}"), 0u);
	EXPECT_EQ(s.count("kiv_last_run_success"), 0u);
	EXPECT_EQ(suite.log().find("not written"), std::string::npos) << suite.log();
	ts::ProcessResult r = agent.stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

// A metrics folder moved away and made again while the agent runs gets the
// next file; the moved one is left as it was.
TEST(Metrics, AFolderReplacedWhileTheAgentRunsGetsTheNextFile)
{
	Suite suite({"diagmond"});
	add_reporter_as(suite, "alpha");
	suite.option_file("good.tvopt", "alpha 0\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());
	std::string moved = suite.dir.file("metrics.old");
	ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	ino_t old_file = inode(moved + "/kiv.prom");
	ASSERT_NE(old_file, 0u);
	ASSERT_EQ(agent.command("load good.tvopt"), "OK loaded 1 tests from good.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	ASSERT_TRUE(ts::wait_until([&] {
		return agent_test::file_exists(folder + "/kiv.prom") &&
		       samples(folder + "/kiv.prom")["kiv_last_run_success"] == 1;
	}));
	EXPECT_EQ(inode(moved + "/kiv.prom"), old_file);
	EXPECT_EQ(samples(moved + "/kiv.prom").count("kiv_last_run_success"), 0u);
}

}  // namespace
