// A program's reports carry its name as the library cuts it (79 characters):
// the agent files them under the running test by that name wherever it
// counts them (the log's run end, the status reply, kiv.prom), as the results
// stream and kivcmd results do.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReportedNameMax = 79;
// memtest with a flipped bit: one ERROR report for each of its 3 patterns.
const char kFaultyArgs[] = " -o size=64K,seed=7,inject=flip:4100";
constexpr int kErrorsEach = 3;

TEST(ProgramNames, ReportsOfALongNamedProgramCountAsItsStreamCountsThem)
{
	Suite suite({"diagmond", "kivcmd", "memtest"});
	suite.install_catalogues();
	// Copies of memtest under names of 79, 80 and 99 characters.
	const std::vector<std::string> names = {"memtest", std::string(kReportedNameMax, 'a'),
						std::string(kReportedNameMax + 1, 'b'),
						"longname_" + std::string(90, 'x')};
	std::string lines;
	for (const std::string &name : names) {
		if (name != "memtest")
			fs::copy_file(built_program("memtest"), suite.bin + "/" + name);
		lines += name + kFaultyArgs + "\n";
	}
	suite.option_file("case.tvopt", lines);
	std::string metrics = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
	Agent agent(suite, {"-M", metrics});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load case.tvopt").rfind("OK loaded ", 0), 0u);
	ASSERT_EQ(agent.command("start").rfind("DONE started ", 0), 0u);
	ASSERT_TRUE(ts::wait_until([&] { return started_run(suite) != ""; })) << suite.log();
	const std::string run = started_run(suite);
	ASSERT_EQ(kivcmd(suite, {"wait", run, "--timeout", "60"}).exit_code, 1) << suite.log();

	const int total = kErrorsEach * (int)names.size();
	const std::string stream = ts::read_file(stream_path(suite, run));
	for (size_t i = 0; i < names.size(); i++)
		EXPECT_EQ(step_fail_diagnoses(stream, (int)i + 1), kErrorsEach) << names[i] << "\n" << stream;
	ts::ProcessResult table = kivcmd(suite, {"results", run});
	EXPECT_NE(table.out.find(", " + std::to_string(total) + " errors, "), std::string::npos) << table.out;

	const std::string counts = std::to_string(names.size()) + " tests run, " + std::to_string(names.size()) +
				   " failed, " + std::to_string(total) + " errors reported, run " + run;
	EXPECT_NE(suite.log().find("run ended: " + counts + "\n"), std::string::npos) << suite.log();
	EXPECT_EQ(agent.command("status /"), "idle: last run " + std::to_string(names.size()) + " tests, " +
						     std::to_string(names.size()) + " failed, " +
						     std::to_string(total) + " errors, run " + run);
	// Each test's runs and errors under the one name its reports carry.
	const std::string prom = ts::read_file(metrics + "/kiv.prom");
	for (const std::string &name : names) {
		const std::string label = "{test=\"" + name.substr(0, kReportedNameMax) + "\"} ";
		EXPECT_NE(prom.find("kiv_test_errors_total" + label + std::to_string(kErrorsEach) + "\n"),
			  std::string::npos)
			<< name << "\n" << prom;
		EXPECT_NE(prom.find("kiv_test_runs_total" + label + "1\n"), std::string::npos) << name << "\n" << prom;
	}
	EXPECT_EQ(agent_test::occurrences(prom, "kiv_test_runs_total{"), (int)names.size()) << prom;
}

}  // namespace
}  // namespace agent_test
