// --help of every program of the built suite: its usage, exit status 0, and
// nothing started.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

struct HelpCase {
	const char *program;
	const char *first_line;	// what its usage begins with
	bool on_stdout;		// the test programs print it as their -u: on standard error
	const char *help;	// how the usage names the help option
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
	*os << c.program;
}

const HelpCase kPrograms[] = {
	{"tolvar", "Usage: tolvar -o OPTION_FILE [YEAR]\n", true, "--help"},
	{"diagmond", "usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n", true, "--help"},
	{"hwlaunch", "usage: hwlaunch -x\n", true, "--help"},
	{"scriptrun", "usage: scriptrun NAME [RUNID]\n", true, "--help"},
	{"kivcmd", "usage: kivcmd COMMAND...\n", true, "--help"},
	{"cputest", "\nUsage: cputest [-scruvdtelnf]", false, "-u      list usage"},
	{"memtest", "\nUsage: memtest [-scruvdtelnf]", false, "-u      list usage"},
};

class SuiteProgram : public ::testing::TestWithParam<HelpCase> {};

TEST_P(SuiteProgram, AnswersHelpWithItsUsageAndStatus0)
{
	const HelpCase &c = GetParam();
	// Nothing may reach a real agent: the key file is the test's own, and it
	// is there, so no queue is made on the key a missing file gives.
	ts::KeyFile keyfile;
	std::string pid_line = ts::read_file(keyfile.path());
	ts::ProgramOptions o;
	o.env = {keyfile.env()};
	o.timeout = 20s;
	ts::ProcessResult r = ts::run_program({ts::suite_program(c.program), "--help"}, o);
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	const std::string &usage = c.on_stdout ? r.out : r.err;
	EXPECT_EQ(usage.rfind(c.first_line, 0), 0u) << usage;
	EXPECT_NE(usage.find(c.help), std::string::npos) << usage;
	EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
	// No agent was started: none wrote its pid or its log beside the key file.
	EXPECT_EQ(ts::read_file(keyfile.path()), pid_line);
	std::vector<std::string> beside;
	for (const auto &entry : std::filesystem::directory_iterator(keyfile.dir().path()))
		beside.push_back(entry.path().filename().string());
	EXPECT_EQ(beside, std::vector<std::string>{"diagmond.pid"});
}

INSTANTIATE_TEST_SUITE_P(Suite, SuiteProgram, ::testing::ValuesIn(kPrograms),
			 [](const ::testing::TestParamInfo<HelpCase> &p) { return std::string(p.param.program); });

}  // namespace
