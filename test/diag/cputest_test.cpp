// cputest run as a process from the build tree's suite: stand-alone, under
// the suite, with the injected wrong answer, in a narrower processor set,
// with bad -o items, and traced.
#include <sched.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "diag_support.h"

namespace {

using diag::kBound;
using diag::kStamp;
using diag::lines_of;
using diag::matching;

// (processor, pass) of every per-processor INFO line, checked for its whole
// form: the line names the processor it was bound to, in its processor
// suffix, its text and its value list.
std::set<std::pair<int, int>> processor_reports(const std::vector<std::string> &lines, int passes)
{
	// Five groups are captured: the processor in the suffix (1), in the text (2) and in the value
	// list (4), and the pass in the text (3) and in the list (5). A matching line ends, for
	// processor 3 in pass 1 of 2, with "||3,1,2,4,4,4,4". A line with a wrong answer doesn't
	// match, so its pair is missing from the result and the caller's comparison fails.
	const std::string info = std::string(R"(Diagnostic\.cputest\.2001 )") + kStamp +
			      R"( cputest\(P(\d+)\) cpu INFO: Processor (\d+), pass (\d+) of )" +
			      std::to_string(passes) +
			      R"(: 4 of 4 integer and 4 of 4 floating-point answers correct\.)" +
			      R"(\|\|(\d+),(\d+),)" + std::to_string(passes) + R"(,4,4,4,4\n?)";
	std::set<std::pair<int, int>> seen;
	for (const auto &line : lines) {
		std::vector<std::string> m;
		if (!diag::match(line, info, &m))
			continue;
		EXPECT_EQ(m[1], m[2]) << line;
		EXPECT_EQ(m[2], m[4]) << line;
		EXPECT_EQ(m[3], m[5]) << line;
		// A set would swallow a repeated report silently, so the failed emplace is what reveals a
		// processor tested twice in one pass.
		EXPECT_TRUE(seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second) << "twice: " << line;
	}
	return seen;
}

// The processors of every WARNING that an online processor lies outside the
// test's processor set.
std::set<int> warned_processors(const std::vector<std::string> &lines)
{
	// kBound must add no capture group of its own, since groups 1 and 2 are read below as the
	// number in the text and the number in the value list.
	const std::string warning = std::string(R"(Diagnostic\.cputest\.4001 )") + kStamp + R"( cputest)" + kBound +
				    R"( cpu WARNING: Processor (\d+) is online but outside this test's processor set;)"
				    R"( it is not tested\.\|\|(\d+)\n?)";
	std::set<int> seen;
	for (const auto &line : lines) {
		std::vector<std::string> m;
		if (!diag::match(line, warning, &m))
			continue;
		EXPECT_EQ(m[1], m[2]) << line;
		EXPECT_TRUE(seen.insert(std::stoi(m[1])).second) << "twice: " << line;
	}
	return seen;
}

std::set<int> as_set(const std::vector<int> &cpus)
{
	return std::set<int>(cpus.begin(), cpus.end());
}

// Every processor paired with every pass, counted from 1: processors {0, 2} and 2 passes give
// (0,1), (2,1), (0,2) and (2,2). Comparing this with processor_reports() finds missing reports as
// well as surplus ones.
std::set<std::pair<int, int>> expected_reports(const std::vector<int> &cpus, int passes)
{
	std::set<std::pair<int, int>> all;
	for (int pass = 1; pass <= passes; pass++)
		for (int cpu : cpus)
			all.emplace(cpu, pass);
	return all;
}

// Each test gets a key file of its own and the processors it may use, both set up before SetUp()
// runs.
class Cputest : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	std::vector<int> cpus = diag::usable_processors();

	// The tests take cpus.front() or cpus.back() unchecked; a fatal failure here keeps the test
	// body from running on an empty list.
	void SetUp() override { ASSERT_FALSE(cpus.empty()) << "no usable processor found"; }

	ts::ProcessResult run(const std::vector<std::string> &args)
	{
		return diag::run_suite_program("cputest", args, keyfile);
	}
};

TEST_F(Cputest, StandAlonePassReportsEveryProcessor)
{
	ts::ProcessResult r = run({"-o", "passes=2"});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	std::vector<std::string> lines = lines_of(r.err);
	EXPECT_EQ(processor_reports(lines, 2), expected_reports(cpus, 2)) << r.err;
	std::string n = std::to_string(cpus.size());
	// The processor count must agree in the text and in the value list, and exactly one such
	// opening line may appear however many passes run.
	EXPECT_EQ(matching(lines, std::string(R"(Diagnostic\.cputest\.2000 )") + kStamp +
					  R"( cputest)" + kBound + R"( cpu INFO: Testing )" + n +
					  R"( processor\(s\) of processor mask [01]+ in 2 pass\(es\)\.\|\|)" + n +
					  R"(,[01]+,2)")
			  .size(),
		  1u)
		<< r.err;
	EXPECT_EQ(matching(lines, std::string(R"(Diagnostic\.cputest\.2002 )") + kStamp +
					  R"( cputest)" + kBound + R"( cpu INFO: Tested )" + n +
					  R"( processor\(s\) in 2 pass\(es\): 0 wrong answer\(s\)\.\|\|)" + n +
					  R"(,2,0)")
			  .size(),
		  1u)
		<< r.err;
	EXPECT_EQ(warned_processors(lines), as_set(diag::unusable_processors())) << r.err;
	// Together with the line above, this rules out a WARNING about anything except a processor
	// outside the set.
	EXPECT_EQ(matching(lines, ".* WARNING: .*").size(), diag::unusable_processors().size()) << r.err;
	EXPECT_TRUE(matching(lines, ".* (ERROR|FATAL): .*").empty()) << r.err;
}

TEST_F(Cputest, UnderTheSuiteReportsGoToTheQueue)
{
	// The queue is made from the key file before the program starts, because run() hands the same
	// key file to the program.
	ts::OwnedQueue reports(keyfile.path(), 'A');
	ts::ProcessResult r;
	std::vector<ts::QueueMessage> records =
		diag::collecting(reports, [&] { r = run({"-s", "-v", "-o", "passes=1"}); });
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	// With -s the reports go to the queue instead, so nothing at all may reach stderr.
	EXPECT_EQ(r.err, "");

	std::vector<std::string> info, verbose, warnings;
	for (const auto &m : records) {
		EXPECT_EQ(m.text.rfind("Diagnostic.cputest.", 0), 0u) << m.text;
		EXPECT_EQ(m.text.back(), '\n') << m.text;
		// Records are sorted by message type: 4 holds INFO, 7 the library's verbose records and 3
		// WARNING. Another type, such as that of an error, fails the test.
		if (m.type == 4)
			info.push_back(m.text);
		else if (m.type == 7)
			verbose.push_back(m.text);
		else if (m.type == 3)
			warnings.push_back(m.text);
		else
			ADD_FAILURE() << m.type << " " << m.text;
	}
	EXPECT_EQ(processor_reports(info, 1), expected_reports(cpus, 1));
	EXPECT_EQ(warned_processors(warnings), as_set(diag::unusable_processors()));
	EXPECT_EQ(warnings.size(), diag::unusable_processors().size());
	// The first and last records: the library's start and end under the suite.
	ASSERT_EQ(verbose.size(), 2u);
	EXPECT_EQ(records.front().text.rfind("Diagnostic.cputest.libtest.301 ", 0), 0u) << records.front().text;
	EXPECT_NE(records.front().text.find("\"Started.\""), std::string::npos);
	EXPECT_EQ(records.back().text.rfind("Diagnostic.cputest.libtest.315 ", 0), 0u) << records.back().text;
	EXPECT_NE(records.back().text.find("Stopped successfully."), std::string::npos);
}

TEST_F(Cputest, InjectedWrongAnswerIsAnErrorWithCausesAndActions)
{
	int cpu = cpus.back();
	std::string p = std::to_string(cpu);
	// No passes item is given, so the single default pass applies, as the "pass 1 of 1" expected
	// below shows.
	ts::ProcessResult r = run({"-o", "cpu=" + p + ",inject=answer"});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 93) << r.err;
	std::vector<std::string> lines = lines_of(r.err);
	std::vector<std::string> errors = matching(lines, ".* ERROR: .*");
	// This is an ASSERT because errors[0] is read next. One wrong answer must give one ERROR, not
	// one for each check.
	ASSERT_EQ(errors.size(), 1u) << r.err;
	// The two checksums differ by one in the last digit, 6 against 7. Each [^(]+ runs up to the
	// next numbered entry, so the wording of those causes and actions is free as long as it holds
	// no opening parenthesis.
	EXPECT_TRUE(diag::match(
		errors[0], std::string(R"(Diagnostic\.cputest\.9999 )") + kStamp + R"( cputest\(P)" + p +
				      R"(\) cpu ERROR: Processor )" + p +
				      R"(: the crc32 check gave 0xcbf43926, expected 0xcbf43927\.)"
				      R"( ->Probable Cause\(s\): \(1\)fault in the processor's integer unit \(2\)[^(]+ \(3\)[^(]+)"
				      R"( =>Recommended Action\(s\): \(1\)run cputest -o cpu=)" +
				      p + R"( again to confirm the fault \(2\)[^(]+ \(3\)replace processor )" + p +
				      R"( or the board that holds it)"))
		<< errors[0];
	// The processor's INFO still counts the one wrong answer.
	EXPECT_EQ(matching(lines, std::string(R"(Diagnostic\.cputest\.2001 .* Processor )") + p +
					  R"(, pass 1 of 1: 3 of 4 integer and 4 of 4 floating-point answers correct\..*)")
			  .size(),
		  1u)
		<< r.err;
}

TEST_F(Cputest, ProcessorThatIsNotOnlineIsABadArgument)
{
	// Where processors are numbered from 0 without gaps, the configured count is the first number
	// that doesn't exist: with 8 configured, cpu=8 is asked for.
	long configured = sysconf(_SC_NPROCESSORS_CONF);
	// From 256 on, the item would be refused for its range, as the cpu=256 case below shows, and
	// not for being offline.
	if (configured >= 256)
		GTEST_SKIP() << "every processor number the mask covers is configured";
	std::string p = std::to_string(configured);
	ts::ProcessResult r = run({"-o", "cpu=" + p});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 96) << r.err;
	EXPECT_EQ(matching(lines_of(r.err), std::string(R"(Diagnostic\.cputest\.6002 )") + kStamp +
						    R"( cputest)" + kBound + R"( cpu ERROR: Refused -o item "cpu=)" + p +
						    R"(": processor )" + p +
						    R"( is not online \(processor mask [01]+\)\.\|\|cpu=)" + p + "," + p +
						    ",[01]+")
			  .size(),
		  1u)
		<< r.err;
	// No per-processor report may appear: the refusal comes before any processor is tested.
	EXPECT_EQ(r.err.find("Diagnostic.cputest.2001"), std::string::npos) << r.err;
}

// cputest started in a processor set of the single processor `cpu`.
ts::ProcessResult run_bound_to(int cpu, const std::vector<std::string> &args, const ts::KeyFile &keyfile)
{
	std::string path = ts::suite_program("cputest");
	// The affinity is changed in the child and kept across execv, so cputest starts restricted
	// while the test process keeps its own set.
	return ts::run_in_child([&] {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		// Status 120 here and 121 after execv mark a failed setup, apart from the statuses 0, 93
		// and 96 that the tests expect of cputest.
		if (sched_setaffinity(0, sizeof one, &one) != 0)
			_exit(120);
		keyfile.export_to_environment();
		// execv wants pointers to non-const char, hence the casts. The pointers stay valid because
		// path and args outlive the call.
		std::vector<char *> argv = {const_cast<char *>(path.c_str())};
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		// execv finds the end of the arguments by this null pointer.
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		// Reached only when execv fails, since a successful call doesn't return.
		_exit(121);
	});
}

TEST_F(Cputest, ProcessorsOutsideTheTestsSetAreNotTested)
{
	if (cpus.size() < 2)
		GTEST_SKIP() << "needs two usable processors";
	int inside = cpus[0], outside = cpus[1];

	// Every other online processor is named in a WARNING, and only the one
	// of the set is tested.
	ts::ProcessResult r = run_bound_to(inside, {}, keyfile);
	ASSERT_TRUE(r.exited) << r.err;
	// The warnings about untested processors leave the exit status at 0.
	EXPECT_EQ(r.exit_code, 0) << r.err;
	std::vector<std::string> lines = lines_of(r.err);
	// The expectation starts from the online processors, not the usable ones, since the narrowed
	// set leaves out all but one: with 0 to 3 online and 0 inside, 1, 2 and 3 are warned about.
	std::set<int> others = as_set(diag::online_processors());
	others.erase(inside);
	EXPECT_EQ(warned_processors(lines), others) << r.err;
	EXPECT_EQ(processor_reports(lines, 1), expected_reports({inside}, 1)) << r.err;

	// Asked for by number, such a processor is a bad argument.
	std::string o = std::to_string(outside);
	// This processor is online, so the report is 6003, distinct from the 6002 given for one that
	// is not online.
	r = run_bound_to(inside, {"-o", "cpu=" + o}, keyfile);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 96) << r.err;
	EXPECT_EQ(matching(lines_of(r.err), std::string(R"(Diagnostic\.cputest\.6003 )") + kStamp + R"( cputest)" +
						    kBound + R"( cpu ERROR: Refused -o item "cpu=)" + o + R"(": processor )" +
						    o + R"( is online but outside this test's processor set; it cannot be tested\.)"
						    R"(\|\|cpu=)" + o + "," + o)
			  .size(),
		  1u)
		<< r.err;
}

struct BadItem {
	std::string items;
	std::string report;	// what the program's own report says about it
};

// GoogleTest finds this through the namespace of BadItem and prints the item list in failure
// messages instead of the object's raw bytes.
void PrintTo(const BadItem &c, std::ostream *os)
{
	*os << c.items;
}

// Joins the fixture's key file and run() with a parameter, which TEST_P needs.
class CputestBadItem : public Cputest, public ::testing::WithParamInterface<BadItem> {};

TEST_P(CputestBadItem, IsRefusedAsAnInvalidArgument)
{
	ts::ProcessResult r = run({"-o", GetParam().items});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 96) << r.err;
	EXPECT_NE(r.err.find(GetParam().report), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" cpu FATAL: \"Invalid command argument.\"\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("Diagnostic.cputest.2000"), std::string::npos) << "the test ran: " << r.err;
}

// An empty item between two commas counts as unknown. The last case repeats cpu with another value
// and is refused for the repetition. The names go through ts::test_name because GoogleTest doesn't
// accept characters such as "=" and "," in them.
INSTANTIATE_TEST_SUITE_P(
	Items, CputestBadItem,
	::testing::Values(BadItem{"colour=red", "ERROR: Unknown -o item \"colour=red\""},
			  BadItem{"passes=2,,cpu=0", "ERROR: Unknown -o item \"\""},
			  BadItem{"passes=0", "ERROR: Refused -o item \"passes=0\": the number of passes is 1 to 100000."},
			  BadItem{"passes=-1", "ERROR: Refused -o item \"passes=-1\""},
			  BadItem{"cpu=256", "ERROR: Refused -o item \"cpu=256\": the processor number is 0 to 255."},
			  BadItem{"cpu", "ERROR: Refused -o item \"cpu\""},
			  BadItem{"inject=everything", "ERROR: Refused -o item \"inject=everything\""},
			  BadItem{"cpu=0,passes=2,cpu=0x1", "ERROR: Refused -o item \"cpu=0x1\": cpu is given more than once."}),
	[](const ::testing::TestParamInfo<BadItem> &p) { return ts::test_name(p.param.items); });

// A -o list repeated, and standard options with bad numbers: each named, with
// status 96 before the test runs.
TEST_F(Cputest, BadStandardNumbersAndRepeatedListsAreNamed)
{
	// The upper limit for -w follows the value of -i: with -i 2 the range is 0 to 2, so 3 is
	// refused. Items of separate -o options count as one list, so passes in the second clashes
	// with passes in the first.
	struct {
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
		{{"-p", "abc"}, "Invalid value \"abc\" for -p (1 to 2147483647)\n"},
		{{"-i", "2", "-w", "3"}, "Invalid value \"3\" for -w (0 to 2)\n"},
		{{"-o", "passes=2", "-o", "passes=3"}, "ERROR: Refused -o item \"passes=3\": passes is given more than once."},
	};
	for (const auto &c : cases) {
		ts::ProcessResult r = run(c.args);
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_EQ(r.exit_code, 96) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(" cpu FATAL: \"Invalid command argument.\"\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Diagnostic.cputest.2000"), std::string::npos) << "the test ran: " << r.err;
	}
}

TEST_F(Cputest, TraceFollowsTheMainSteps)
{
	int cpu = cpus.front();
	// One processor and the default single pass make the L2 block appear once; more of either
	// would repeat it.
	ts::ProcessResult r = run({"-t", "-o", "cpu=" + std::to_string(cpu)});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	std::vector<std::string> expected = {
		"@cputest cpu: L1 cputest(Enter)",
		"@cputest cpu: L1 cputest (before) processor mask",
		"@cputest cpu: L1 cputest (after) processor mask",
		"@cputest cpu: L2 test_processor(Enter)",
		"@cputest cpu: L2 test_processor (before) bind",
		"@cputest cpu: L2 test_processor (after) bind",
		"@cputest cpu: L2 test_processor (before) known-answer kernels",
		"@cputest cpu: L2 test_processor (after) known-answer kernels",
		"@cputest cpu: L2 test_processor(Leave)",
		"@cputest cpu: L1 cputest (before) restore processor set",
		"@cputest cpu: L1 cputest (after) restore processor set",
		"@cputest cpu: L1 cputest(Leave)",
	};
	// Comparing whole vectors checks the order of the steps too, and fails on any extra line that
	// starts with "@".
	EXPECT_EQ(matching(lines_of(r.err), "@.*"), expected) << r.err;
}

}  // namespace
