// The standard test options, the usage texts and the test-mode check, on a
// real test program.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <ostream>

#include "library_fixture.h"
#include "test_program_fixture.h"
#include "test_support.h"

namespace {

// Runs a real test program as a child process and compares its exit status, standard output and
// standard error with exact texts. run() joins the fixture's two helpers: argv() gives the path in
// the suite copy plus the arguments, options() the environment. Standard output carries the hook
// lines and the state line, standard error the usage and diagnostics. Accepted and refused command
// lines each have a table of cases; the usage options, run on error and the test-mode check have
// tests of their own.
class StandardArguments : public TestProgramFixture {
protected:
	// The base constructor has already copied the program in as "mytest", so only its message
	// catalogue is added here.
	void SetUp() override { suite.add_catalogue("mytest", "$set 1\n1 my text\n"); }

	// The program must already have been added to the suite under the name given. The mode and the
	// key file setting are appended after env, so a case lists just its extra NAME=value entries.
	ts::ProcessResult run(const std::vector<std::string> &args, const std::string &mode = "state",
			      std::vector<std::string> env = {}, const std::string &program = "mytest")
	{
		return ts::run_program(argv(args, program), options(mode, std::move(env)));
	}
};

// A flag that is set reads -1, not 1. The three modes are online, offline and connectivity in that
// order: -f turns -1/0/0 into 0/-1/0.
const std::string kDefaults =
	"v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=-1/0/0 p=1 i=1 w=0 name=mytest id=999 version=99\n";

// The state is the whole line with its line break, and each hook line needs its own, since the two
// are joined as they stand.
struct OptionCase {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> env;
	std::string state;
	std::string hooks;	// hook lines before the state line
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const OptionCase &c, std::ostream *os)
{
	*os << c.name;
}

class Options : public StandardArguments, public ::testing::WithParamInterface<OptionCase> {};

// The whole output is compared, so a hook called twice, out of order or after the state line fails
// the case.
TEST_P(Options, SetTheRunState)
{
	const OptionCase &c = GetParam();
	ts::ProcessResult r = run(c.args, "state", c.env);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, c.hooks + c.state);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. In NumbersInRangeLastWins the second -p replaces 99 with 2147483647, the
// leading plus is accepted, and -w 3 is allowed because -i3 makes 3 the inclusive upper bound.
INSTANTIATE_TEST_SUITE_P(
	Table, Options,
	::testing::Values(
		OptionCase{"NoneGiven", {}, {}, kDefaults, ""},
		OptionCase{"Grouped", {"-vd", "-rct"}, {},
			   "v=-1 r=-1 c=-1 d=-1 s=0 t=-1 e=0 quick=0/0 modes=-1/0/0 p=1 i=1 w=0 name=mytest id=999 version=99\n",
			   ""},
		OptionCase{"LastModeWinsOffline", {"-l", "-f"}, {},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=0/-1/0 p=1 i=1 w=0 name=mytest id=999 version=99\n", ""},
		OptionCase{"LastModeWinsOnline", {"-f", "-l"}, {}, kDefaults, ""},
		OptionCase{"Connectivity", {"-n"}, {},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=0/0/-1 p=1 i=1 w=0 name=mytest id=999 version=99\n", ""},
		OptionCase{"NumbersInRangeLastWins", {"-p", "99", "-w", "3", "-i3", "-p", "+2147483647"}, {},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=-1/0/0 p=2147483647 i=3 w=3 name=mytest id=999 version=99\n", ""},
		OptionCase{"NoInstanceIsZero", {"-i", "2", "-w0"}, {},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=-1/0/0 p=1 i=2 w=0 name=mytest id=999 version=99\n", ""},
		OptionCase{"StressClearsQuickMode", {"-e"}, {"LIFECYCLE_QUICK=-1"},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=-1 quick=0/0 modes=-1/0/0 p=1 i=1 w=0 name=mytest id=999 version=99\n", ""},
		OptionCase{"EachOptionTextGoesToTheHook", {"-o", "first", "-oSecond"}, {}, kDefaults,
			   "hook process_args first\nhook process_args Second\n"},
		OptionCase{"VersionNumberAfterTheFirstDot", {}, {"LIFECYCLE_VERSION=1.23"},
			   "v=0 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=-1/0/0 p=1 i=1 w=0 name=mytest id=999 version=23\n", ""},
		OptionCase{"ParsingStopsAfterDoubleDash", {"-v", "--"}, {},
			   "v=-1 r=0 c=0 d=0 s=0 t=0 e=0 quick=0/0 modes=-1/0/0 p=1 i=1 w=0 name=mytest id=999 version=99\n",
			   ""}),
	[](const ::testing::TestParamInfo<OptionCase> &p) { return std::string(p.param.name); });

TEST_F(StandardArguments, TestIdIsThePositionInTheNameList)
{
	// The same binary under another file name: it reports itself as memtest with id 1, where
	// mytest gets 999.
	suite.add_program(LIFECYCLE_PROGRAM, "memtest");
	suite.add_catalogue("memtest", "$set 1\n1 x\n");
	ts::ProcessResult r = run({}, "state", {}, "memtest");
	// The spaces around the text keep id=1 from matching a longer number such as id=10.
	EXPECT_NE(r.out.find(" name=memtest id=1 "), std::string::npos) << r.out;
}

const std::string kUsage = "\nUsage: mytest [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o args ]\n";
// The comparison is byte for byte: the -e line is set with tabs while the others use spaces.
const std::string kStandardUsage =
	"\nStandard arguments:\n"
	"        -s      OrvKiv mode\n"
	"        -c      enable core file\n"
	"        -r      run on error\n"
	"        -u      list usage\n"
	"        -v      verbose mode\n"
	"        -d      debug mode\n"
	"        -t      test function trace mode\n"
	"\t-e\tstress mode\n"
	"        -l      online mode\n"
	"        -f      offline mode\n"
	"        -n      connectivity mode\n"
	"        -p n    n: number of passes [1]\n"
	"        -i n    n: number of total instances for the test [1]\n"
	"        -w n    n: which instance this test is assigned [0]\n"
	"        -o      test specific command arguments \n\n";

TEST_F(StandardArguments, UsageOptionPrintsBothHalvesCallsTheHookAndEndsWith0)
{
	// -u ends the run before -x is looked at; otherwise the unknown option would give status 96.
	ts::ProcessResult r = run({"-v", "-u", "-x"});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "hook test_usage\n");
	EXPECT_EQ(r.err, kUsage + kStandardUsage);	// no "Started." report
}

TEST_F(StandardArguments, LongHelpIsTheUsageOption)
{
	ts::ProcessResult r = run({"--help"});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "hook test_usage\n");
	EXPECT_EQ(r.err, kUsage + kStandardUsage);
}

struct InvalidCase {
	const char *name;
	std::vector<std::string> args;
	std::string hooks;
	std::string says = "";	// CONSOLE lines before the usage line
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const InvalidCase &c, std::ostream *os)
{
	*os << c.name;
}

class InvalidCommandLine : public StandardArguments, public ::testing::WithParamInterface<InvalidCase> {};

// No state line is expected: the program ends, after its clean-up hook, before it would print one.
// Time stamps are masked because they differ from run to run.
TEST_P(InvalidCommandLine, PrintsTheUsageLineAndEndsWith96)
{
	const InvalidCase &c = GetParam();
	ts::ProcessResult r = run(c.args);
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 96);
	EXPECT_EQ(r.out, c.hooks + "hook clean_up\n");
	EXPECT_EQ(lt::mask_stamps(r.err),
		  c.says + kUsage + "Diagnostic.mytest.0 <TS> mytest unknown_device FATAL: \"Invalid command argument.\"\n");
}

// Bad numbers do not stop the parsing: "-p0 -p 7x -p ' 7'" gives three messages in order, then a
// single usage line. The range of -w is checked once all options are read, so "-w 5 -i 2" is
// reported against 0 to 2, while -w alone meets the default of one instance, 0 to 1.
INSTANTIATE_TEST_SUITE_P(
	Table, InvalidCommandLine,
	::testing::Values(InvalidCase{"UnknownOption", {"-x"}, ""},
			  InvalidCase{"StrayWord", {"-v", "extra"}, ""},
			  InvalidCase{"MissingArgument", {"-p"}, ""},
			  InvalidCase{"EmptyOptionTextSkipsTheHook", {"-o", ""}, ""},
			  InvalidCase{"OptionTextRefusedByTheHook", {"-o", "reject"}, "hook process_args reject\n"},
			  InvalidCase{"PassesNotANumber", {"-p", "abc"}, "",
				      "Invalid value \"abc\" for -p (1 to 2147483647)\n"},
			  InvalidCase{"PassesBeyondInt", {"-p", "99999999999"}, "",
				      "Invalid value \"99999999999\" for -p (1 to 2147483647)\n"},
			  InvalidCase{"PassesZeroAndTrailingText", {"-p0", "-p", "7x", "-p", " 7"}, "",
				      "Invalid value \"0\" for -p (1 to 2147483647)\n"
				      "Invalid value \"7x\" for -p (1 to 2147483647)\n"
				      "Invalid value \" 7\" for -p (1 to 2147483647)\n"},
			  InvalidCase{"NegativeInstances", {"-i", "-7"}, "",
				      "Invalid value \"-7\" for -i (1 to 2147483647)\n"},
			  InvalidCase{"NegativeInstance", {"-w", "-7"}, "", "Invalid value \"-7\" for -w (0 to 1)\n"},
			  InvalidCase{"InstanceBeyondInstancesGivenLater", {"-w", "5", "-i", "2"}, "",
				      "Invalid value \"5\" for -w (0 to 2)\n"}),
	[](const ::testing::TestParamInfo<InvalidCase> &p) { return std::string(p.param.name); });

TEST_F(StandardArguments, InvalidCommandLineUnderRunOnErrorEndsThroughTestEnd)
{
	// The same unknown option without -r ends with 96; run on error turns that into 93.
	ts::ProcessResult r = run({"-v", "-r", "-x"});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 93);
	std::vector<std::string> lines = lt::lines_of(lt::mask_stamps(r.err));
	// Calling back() on an empty vector is undefined, so the test must stop here if nothing was
	// printed.
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "mytest Stopped with errors(run_on_error exit)||mytest Stopped with errors(run_on_error exit)\n");
}

TEST_F(StandardArguments, UnsupportedModeNamesTheSupportedOnes)
{
	// No mode option means online, which the value 4 does not include. The status is the 96 of a
	// bad command line, but no usage line is printed.
	ts::ProcessResult r = run({}, "state", {"LIFECYCLE_TEST_MODES=4"});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 96);
	EXPECT_EQ(lt::mask_stamps(r.err),
		  "Diagnostic.mytest.0 <TS> mytest unknown_device FATAL: \"mytest current test modes supported: "
		  "offline(-f)\"\n");

	// The value 5 adds connectivity to offline: -n now runs, while -l is refused with both
	// supported modes listed.
	ts::ProcessResult all_but_online = run({"-n"}, "state", {"LIFECYCLE_TEST_MODES=5"});
	EXPECT_EQ(all_but_online.exit_code, 0) << all_but_online.err;
	ts::ProcessResult listed = run({"-l"}, "state", {"LIFECYCLE_TEST_MODES=5"});
	EXPECT_EQ(listed.exit_code, 96);
	EXPECT_NE(listed.err.find("supported: offline(-f) connectivity(-n)\"\n"), std::string::npos) << listed.err;
}

}  // namespace
