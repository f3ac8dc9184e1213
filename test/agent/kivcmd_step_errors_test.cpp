// The errors that kivcmd results shows for each test are the errors it
// reported, as the agent counts them in its log, its status and kiv.prom: the
// FAIL diagnoses of its ERROR and FATAL reports in its step of the stream.
// How a test ended (a signal that killed it, its time limit, an exit status
// that is not 0) is in its own column and is no error report. The first
// error shown is the first of them.
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

struct StepCase {
	const char *what;
	const char *line;		// the test's line in the option file
	const char *name;		// the test's name in the table
	int errors;
	const char *first_error;	// a pattern; "" for none
};

const StepCase kSteps[] = {
	{"passed", "reporter 0", "reporter", 0, ""},
	{"killed by a signal", "selfkill 10", "selfkill", 0, ""},
	{"killed by a signal after its FATAL report", "crasher", "crasher", 1,
	 "Diagnostic\\.crasher\\.3: the fan stopped"},
	{"failure status after its ERROR report",
	 "reporter 3 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device ERROR: the disk is cold",
	 "reporter", 1, "Diagnostic\\.reporter\\.7: the disk is cold"},
	{"past its time limit", "limit=1 sleeper 60", "sleeper", 0, ""},
};

TEST(StepErrors, TheTableCountsTheErrorsEachTestReported)
{
	Suite suite({"diagmond", "kivcmd", "reporter", "sleeper", "selfkill"});
	// A test that reports its fault, then dies by a signal.
	suite.dir.write("suite/kiv/bin/crasher",
			"#!/bin/sh\n\"" + suite.bin +
				"/reporter\" 0 1 Diagnostic.crasher.3 12/23/26 10:00:00 crasher unknown_device FATAL: "
				"the fan stopped\nkill -USR1 $$\n");
	ASSERT_EQ(chmod((suite.bin + "/crasher").c_str(), 0755), 0);
	std::string lines;
	for (const StepCase &c : kSteps)
		lines += std::string(c.line) + "\n";
	suite.option_file("case.tvopt", lines);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load case.tvopt").rfind("OK loaded ", 0), 0u);
	ASSERT_EQ(agent.command("start").rfind("DONE started ", 0), 0u);
	ASSERT_TRUE(ts::wait_until([&] { return started_run(suite) != ""; })) << suite.log();
	const std::string run = started_run(suite);
	ASSERT_EQ(kivcmd(suite, {"wait", run}).exit_code, 1);

	ts::ProcessResult table = kivcmd(suite, {"results", run});
	ASSERT_EQ(table.exit_code, 0) << table.err;
	std::vector<std::string> rows;
	std::istringstream in(table.out);
	for (std::string row; std::getline(in, row);)
		rows.push_back(row);
	const size_t n = sizeof kSteps / sizeof kSteps[0];
	ASSERT_EQ(rows.size(), n + 3) << table.out;
	const std::string text = ts::read_file(stream_path(suite, run));
	int total = 0;
	for (size_t i = 0; i < n; i++) {
		const StepCase &c = kSteps[i];
		const int id = (int)i + 1;
		EXPECT_EQ(step_fail_diagnoses(text, id), c.errors) << c.what << "\n" << text;
		const std::string shown = std::string(" +") + std::to_string(id) + " +" + c.name +
					  " +.* +[0-9.]+ s +" + std::to_string(c.errors) +
					  (c.first_error[0] == '\0' ? "" : std::string("  ") + c.first_error);
		EXPECT_TRUE(std::regex_match(rows[2 + i], std::regex(shown))) << c.what << ": " << rows[2 + i];
		total += c.errors;
	}
	EXPECT_NE(rows[n + 2].find(", " + std::to_string(total) + " errors, "), std::string::npos) << rows[n + 2];
	// The agent says the same of the run.
	EXPECT_NE(agent.command("status /").find(", " + std::to_string(total) + " errors, run " + run),
		  std::string::npos)
		<< agent.command("status /");
}

}  // namespace
}  // namespace agent_test
