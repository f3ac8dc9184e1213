// kiv.prom's table of tests when it is full of tests carried over from
// earlier agents' files: the carried tests that no run of this agent updated
// give way to new ones, those that no agent has run for longest first, so
// that a new test's counts are never lost to stale ones.
#include <sys/stat.h>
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

constexpr int kTableTests = 512;

std::map<std::string, double> samples(const std::string &file)
{
	std::string error;
	std::map<std::string, double> s = fleet_test::parse_prometheus(file, &error);
	EXPECT_EQ(error, "") << ts::read_file(file);
	return s;
}

std::string carried(int i)
{
	return "t" + std::to_string(i);
}

using fleet_test::test_series;
using fleet_test::tests_shown;

TEST(MetricsTable, CarriedTestsThatNoRunUpdatedGiveWayToNewOnes)
{
	Suite suite({"diagmond"});
	for (const char *name : {"alpha", "beta", "t3"})
		fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/" + name);
	suite.option_file("first.tvopt",
			  "t3 0\n"
			  "alpha 1 2 Diagnostic.alpha.1 12/23/26 21:00:00 alpha dev ERROR: broken\n");
	suite.option_file("second.tvopt", "beta 0\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	// An earlier agent's file with a full table, every test of it passed.
	std::string text = "kiv_run_active 0\n";
	for (int i = 0; i < kTableTests; i++)
		text += test_series("kiv_test_last_success", carried(i)) + " 1\n";
	for (int i = 0; i < kTableTests; i++)
		text += test_series("kiv_test_last_duration_seconds", carried(i)) + " 1.5\n";
	ts::TempDir scratch;
	ASSERT_EQ(rename(scratch.write("kiv.prom", text).c_str(), prom.c_str()), 0);
	ASSERT_EQ(chmod(prom.c_str(), 0644), 0);

	{
		Agent agent(suite, {"-M", folder});
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(tests_shown(samples(prom)), kTableTests) << ts::read_file(prom);
		ASSERT_EQ(agent.command("load first.tvopt"), "OK loaded 2 tests from first.tvopt");
		ASSERT_EQ(agent.command("start"), "DONE started 2 tests");
		ASSERT_TRUE(ts::wait_until([&] { return samples(prom).count("kiv_last_run_success") == 1; }));
		std::map<std::string, double> s = samples(prom);
		EXPECT_EQ(tests_shown(s), kTableTests);
		// The new test has every series; a carried test that ran again
		// keeps its place; the first carried one gave way.
		EXPECT_EQ(s[test_series("kiv_test_runs_total", "alpha")], 1) << ts::read_file(prom);
		EXPECT_EQ(s[test_series("kiv_test_errors_total", "alpha")], 1);
		EXPECT_EQ(s.count(test_series("kiv_test_last_success", "alpha")), 1u);
		EXPECT_EQ(s[test_series("kiv_test_last_success", "alpha")], 0);
		EXPECT_EQ(s[test_series("kiv_test_runs_total", "t3")], 1);
		EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(0))), 0u);
		EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(1))), 1u);
		EXPECT_EQ(s[test_series("kiv_test_last_duration_seconds", carried(kTableTests - 1))], 1.5);
		EXPECT_NE(suite.log().find("metrics: " + std::to_string(kTableTests) +
					   " tests in the table; the one carried over and run least lately gives way: " +
					   carried(0) + " for alpha"),
			  std::string::npos)
			<< suite.log();
	}

	// The next agent carries the tests the first one ran after those that it
	// did not: those go first again.
	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	ASSERT_EQ(next.command("load second.tvopt"), "OK loaded 1 tests from second.tvopt");
	ASSERT_EQ(next.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return samples(prom).count("kiv_test_runs_total{test=\"beta\"}") == 1; }))
		<< ts::read_file(prom);
	std::map<std::string, double> s = samples(prom);
	EXPECT_EQ(tests_shown(s), kTableTests);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(1))), 0u);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(2))), 1u);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "alpha")], 0);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "t3")], 1);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "beta")], 1);
}

// A test that ran again goes behind every test that ran since it did, so the
// file lists the tests by when they last ran and the next agent lets the one
// run least lately give way, not the one first run.
TEST(MetricsTable, CarriedTestsGiveWayByWhenTheyLastRan)
{
	Suite suite({"diagmond"});
	fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/" + carried(0));
	for (int i = 1; i < kTableTests; i++)
		fs::create_hard_link(suite.bin + "/" + carried(0), suite.bin + "/" + carried(i));
	fs::create_hard_link(suite.bin + "/" + carried(0), suite.bin + "/newtest");
	std::string halves[2];
	for (int i = 0; i < kTableTests; i++)
		halves[i * 2 / kTableTests] += carried(i) + " 0\n";
	suite.option_file("p1.tvopt", halves[0]);
	suite.option_file("p2.tvopt", halves[1]);
	suite.option_file("p3.tvopt", carried(0) + " 0\n");
	suite.option_file("p4.tvopt", "newtest 0\n");
	std::string folder = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	std::string prom = folder + "/kiv.prom";
	ts::TempDir scratch;
	ASSERT_EQ(rename(scratch.write("kiv.prom", "").c_str(), prom.c_str()), 0);
	ASSERT_EQ(chmod(prom.c_str(), 0644), 0);

	// Runs an option file of count tests and waits until test's runs reach
	// runs and the run has ended.
	auto run = [&](const Agent &agent, const std::string &file, int count, const std::string &test, int runs) {
		ASSERT_EQ(agent.command("load " + file),
			  "OK loaded " + std::to_string(count) + " tests from " + file);
		ASSERT_EQ(agent.command("start"), "DONE started " + std::to_string(count) + " tests");
		ASSERT_TRUE(ts::wait_until(
			[&] {
				std::map<std::string, double> s = samples(prom);
				return s[test_series("kiv_test_runs_total", test)] == runs && s["kiv_run_active"] == 0;
			},
			std::chrono::seconds(60)))
			<< ts::read_file(prom);
	};
	{
		Agent agent(suite, {"-M", folder});
		ASSERT_TRUE(agent.started());
		run(agent, "p1.tvopt", kTableTests / 2, carried(kTableTests / 2 - 1), 1);
		run(agent, "p2.tvopt", kTableTests / 2, carried(kTableTests - 1), 1);
		run(agent, "p3.tvopt", 1, carried(0), 2);
		EXPECT_EQ(tests_shown(samples(prom)), kTableTests);
	}

	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	run(next, "p4.tvopt", 1, "newtest", 1);
	std::map<std::string, double> s = samples(prom);
	EXPECT_EQ(tests_shown(s), kTableTests);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(0))), 1u) << ts::read_file(prom);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(1))), 0u);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(2))), 1u);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "newtest")], 1);
	EXPECT_NE(suite.log().find("the one carried over and run least lately gives way: " + carried(1) +
				   " for newtest"),
		  std::string::npos)
		<< suite.log();
}

}  // namespace
