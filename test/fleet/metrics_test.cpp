// kiv.prom, read with the real Prometheus text parser and checked against the
// runs that produced it.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
namespace fs = std::filesystem;

double now_unix()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A copy of the reporter under another test name.
void add_reporter_as(const Suite &suite, const std::string &name)
{
	fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/" + name);
}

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
