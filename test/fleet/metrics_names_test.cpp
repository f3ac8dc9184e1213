// The names in kiv.prom's labels: a test's name of any bytes shows in the
// form the log shows it, the file stays one that the real parser reads, and
// only tests that the agent runs (and the launcher) take places in its table.
#include <sys/stat.h>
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

using fleet_test::parse_prometheus;
using fleet_test::test_series;
using fleet_test::tests_shown;

std::string metrics_folder(const Suite &suite)
{
	std::string folder = suite.dir.file("metrics");
	EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
	return folder;
}

struct NameCase {
	std::string program;	// the test program's file name: the name its reports carry
	std::string shown;	// the label value as the parser gives it
};

// Names that a file of the suite's bin folder can have (no blank, no '/').
const std::vector<NameCase> kNames = {
	{"ff\xffx", "ff\\xffx"},			// not UTF-8
	{"ff\\xffx", "ff\\x5cxffx"},			// the shown form of the one above, as a name
	{"c1\xc2\x85x", "c1\\xc2\\x85x"},		// a C1 control in UTF-8
	{"esc\x1b[2Jx", "esc\\x1b[2Jx"},
	{"del\x7fx", "del\\x7fx"},
	{"ctl\x01x", "ctl\\x01x"},
	{"back\\x", "back\\x5cx"},
	{"q\"x", "q\"x"},
	{"caf\xc3\xa9", "caf\xc3\xa9"},			// UTF-8 that shows as it is
	{"cut\xe2\x82", "cut\\xe2\\x82"},		// a sequence cut short
	{"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},	// a surrogate
	{"long\xc0\xafx", "long\\xc0\\xafx"},		// an overlong form
};

// Every name shows, escaped, with its own series; the next agent carries
// them over to the same names, so their next runs update the same series.
TEST(MetricsNames, AnyNameShowsEscapedInAFileThatParsesAndCarriesOver)
{
	Suite suite({"diagmond"});
	std::string options;
	for (const NameCase &c : kNames) {
		fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/" + c.program);
		options += c.program + " 1 2 Diagnostic." + c.program + ".6000 01/02/27 03:04:05 " + c.program +
			   " cpu ERROR: x\n";
	}
	suite.option_file("names.tvopt", options);
	const std::string loaded = "OK loaded " + std::to_string(kNames.size()) + " tests from names.tvopt";
	const std::string started = "DONE started " + std::to_string(kNames.size()) + " tests";
	std::string folder = metrics_folder(suite);
	std::string prom = folder + "/kiv.prom";
	std::string error;
	{
		Agent agent(suite, {"-M", folder});
		ASSERT_TRUE(agent.started());
		ASSERT_EQ(agent.command("load names.tvopt"), loaded);
		ASSERT_EQ(agent.command("start"), started);
		ASSERT_TRUE(suite.log_has("run ended:"));
		ASSERT_TRUE(ts::wait_until([&] { return parse_prometheus(prom, &error).count("kiv_last_run_success") == 1; }))
			<< error;
		std::map<std::string, double> s = parse_prometheus(prom, &error);
		ASSERT_EQ(error, "");
		EXPECT_EQ(tests_shown(s), (int)kNames.size()) << ts::read_file(prom);
		for (const NameCase &c : kNames) {
			EXPECT_EQ(s.count(test_series("kiv_test_runs_total", c.shown)), 1u) << c.shown;
			EXPECT_EQ(s[test_series("kiv_test_runs_total", c.shown)], 1) << c.shown;
			EXPECT_EQ(s[test_series("kiv_test_errors_total", c.shown)], 1) << c.shown;
			EXPECT_EQ(s.count(test_series("kiv_test_last_success", c.shown)), 1u) << c.shown;
		}
	}

	Agent next(suite, {"-M", folder});
	ASSERT_TRUE(next.started());
	std::map<std::string, double> s = parse_prometheus(prom, &error);
	ASSERT_EQ(error, "");
	EXPECT_EQ(tests_shown(s), (int)kNames.size()) << ts::read_file(prom);
	for (const NameCase &c : kNames)
		EXPECT_EQ(s[test_series("kiv_test_last_success", c.shown)], 0) << c.shown;
	ASSERT_EQ(next.command("load names.tvopt"), loaded);
	ASSERT_EQ(next.command("start"), started);
	ASSERT_TRUE(suite.log_has("run ended:", 2));
	ASSERT_TRUE(ts::wait_until([&] { return parse_prometheus(prom, &error).count("kiv_last_run_success") == 1; }));
	ASSERT_TRUE(ts::wait_until([&] { return parse_prometheus(prom, &error)["kiv_run_active"] == 0; }));
	s = parse_prometheus(prom, &error);
	ASSERT_EQ(error, "");
	EXPECT_EQ(tests_shown(s), (int)kNames.size()) << ts::read_file(prom);
	for (const NameCase &c : kNames)
		EXPECT_EQ(s[test_series("kiv_test_runs_total", c.shown)], 1) << c.shown;
}

// Records that claim the names of tests that never ran count by their type
// only: the table keeps its places for the tests the agent runs, and the
// launcher's reports count as its own.
TEST(MetricsNames, RecordsOfTestsThatNeverRanTakeNoPlace)
{
	Suite suite({"diagmond"});
	fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/alpha");
	suite.option_file("alpha.tvopt", "alpha 0 2 Diagnostic.alpha.6000 01/02/27 03:04:05 alpha cpu ERROR: x\n");
	std::string folder = metrics_folder(suite);
	std::string prom = folder + "/kiv.prom";
	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());
	constexpr int kFakes = 600;
	auto record = [](const std::string &name) {
		return "Diagnostic." + name + ".6000 01/02/27 03:04:05 " + name + " cpu ERROR: x";
	};
	for (int i = 0; i < kFakes; i++)
		agent.report(2, record("fake" + std::to_string(i)));
	agent.report(2, record("tolvar"));
	ASSERT_TRUE(suite.log_has(record("tolvar")));
	ASSERT_EQ(agent.command("load alpha.tvopt"), "OK loaded 1 tests from alpha.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	std::string error;
	ASSERT_TRUE(ts::wait_until([&] { return parse_prometheus(prom, &error).count("kiv_last_run_success") == 1; }))
		<< error;
	std::map<std::string, double> s = parse_prometheus(prom, &error);
	ASSERT_EQ(error, "");
	EXPECT_EQ(s.count(test_series("kiv_test_runs_total", "alpha")), 1u) << ts::read_file(prom);
	EXPECT_EQ(s[test_series("kiv_test_runs_total", "alpha")], 1);
	EXPECT_EQ(s[test_series("kiv_test_errors_total", "alpha")], 1);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "alpha")], 1);
	EXPECT_EQ(s.count(test_series("kiv_test_errors_total", "tolvar")), 1u);
	EXPECT_EQ(s[test_series("kiv_test_errors_total", "tolvar")], 1);
	EXPECT_EQ(s[test_series("kiv_test_runs_total", "tolvar")], 0);
	EXPECT_EQ(s["kiv_reports_total{type=\"ERROR\"}"], kFakes + 2);
	int fake_series = 0;
	for (const auto &sample : s)
		fake_series += sample.first.find("fake") != std::string::npos;
	EXPECT_EQ(fake_series, 0) << ts::read_file(prom);
	EXPECT_EQ(suite.log().find("metrics: more than"), std::string::npos) << suite.log();
}


// Records that name the tests an earlier agent's file carried over do not
// make them this agent's: the carried tests still give way to a test that
// the kernel runs.
TEST(MetricsNames, RecordsNamingCarriedTestsLeaveThemCarried)
{
	Suite suite({"diagmond"});
	fs::copy_file(agent_test::built_program("reporter"), suite.bin + "/alpha");
	suite.option_file("alpha.tvopt", "alpha 0\n");
	std::string folder = metrics_folder(suite);
	std::string prom = folder + "/kiv.prom";
	constexpr int kTableTests = 512;
	auto carried = [](int i) { return "t" + std::to_string(i); };
	std::string text = "kiv_run_active 0\n";
	for (int i = 0; i < kTableTests; i++)
		text += test_series("kiv_test_last_success", carried(i)) + " 1\n";
	for (int i = 0; i < kTableTests; i++)
		text += test_series("kiv_test_last_duration_seconds", carried(i)) + " 1.5\n";
	ts::TempDir scratch;
	ASSERT_EQ(rename(scratch.write("kiv.prom", text).c_str(), prom.c_str()), 0);
	ASSERT_EQ(chmod(prom.c_str(), 0644), 0);

	Agent agent(suite, {"-M", folder});
	ASSERT_TRUE(agent.started());
	std::string last;
	for (int i = 0; i < kTableTests; i++) {
		last = "Diagnostic." + carried(i) + ".6000 01/02/27 03:04:05 " + carried(i) + " cpu ERROR: x";
		agent.report(2, last);
	}
	ASSERT_TRUE(suite.log_has(last));
	ASSERT_EQ(agent.command("load alpha.tvopt"), "OK loaded 1 tests from alpha.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	std::string error;
	ASSERT_TRUE(ts::wait_until([&] { return parse_prometheus(prom, &error).count("kiv_last_run_success") == 1; }))
		<< error;
	std::map<std::string, double> s = parse_prometheus(prom, &error);
	ASSERT_EQ(error, "");
	EXPECT_EQ(tests_shown(s), kTableTests);
	EXPECT_EQ(s.count(test_series("kiv_test_runs_total", "alpha")), 1u) << ts::read_file(prom);
	EXPECT_EQ(s[test_series("kiv_test_last_success", "alpha")], 1);
	EXPECT_EQ(s.count(test_series("kiv_test_last_success", carried(0))), 0u);
	EXPECT_EQ(s[test_series("kiv_test_last_success", carried(1))], 1);
	EXPECT_EQ(s["kiv_reports_total{type=\"ERROR\"}"], kTableTests);
	int error_series = 0;
	for (const auto &sample : s)
		error_series += sample.first.rfind("kiv_test_errors_total{", 0) == 0;
	EXPECT_EQ(error_series, 1) << ts::read_file(prom);
}

}  // namespace
