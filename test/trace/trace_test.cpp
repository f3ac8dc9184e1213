// The function trace: the name stack and its four report forms, stand-alone
// (the "@" form on standard error) and under the suite (the full form on the
// report queue). Every case runs in a child of its own: the stack is
// process-wide.
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostream>

#include "keyfile.h"
#include "libtest.h"
#include "line_shape.h"
#include "report_queue.h"
#include "test_support.h"

namespace {

// The "@" form of a TRACE report made stand-alone with the default names.
std::string at_form(const std::vector<std::string> &texts)
{
	std::string lines;
	for (const std::string &text : texts)
		lines += "@unknown_test unknown_device: " + text + "\n";
	return lines;
}

// Points func_name at the run state's name buffer holding name, as a test
// program does before it enters a function.
void set_func_name(const std::string &name)
{
	snprintf(func_name_buf, sizeof func_name_buf, "%s", name.c_str());
	func_name = func_name_buf;
}

struct TraceCase {
	const char *name;
	int trace_flag;
	std::function<void()> calls;
	std::vector<std::string> reports;	// the texts after "@test device: "
	int level_after;
	std::string func_name_after;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const TraceCase &c, std::ostream *os)
{
	*os << c.name;
}

std::string long_name(size_t n)
{
	return std::string(n, 'x');
}

std::vector<std::string> forty_one_enters()
{
	std::vector<std::string> texts;
	for (int i = 1; i <= 40; i++)
		texts.push_back("L" + std::to_string(i) + " f" + std::to_string(i) + "(Enter)");
	texts.push_back("L40 f40 (before) ");
	return texts;
}

const TraceCase kTraceCases[] = {
	{"TraceOffReportsNothing", 0,
	 [] {
		 set_func_name("foo");
		 trace_before(nullptr);
		 trace_before("step");
		 trace_after(nullptr);
		 trace_after("step");
	 },
	 {}, 0, "foo"},
	{"EnterNoteLeave", -1,
	 [] {
		 set_func_name("foo");
		 trace_before(nullptr);
		 trace_before("step 2");
		 trace_after(nullptr);
	 },
	 {"L1 foo(Enter)", "L1 foo (before) step 2", "L1 foo(Leave)"}, 0, "unknown_function"},
	{"EmptyNoteEntersAndLeaves", -1,
	 [] {
		 set_func_name("foo");
		 trace_before("");
		 trace_after("");
	 },
	 {"L1 foo(Enter)", "L1 foo(Leave)"}, 0, "unknown_function"},
	{"NoteAfterStep", -1,
	 [] {
		 set_func_name("foo");
		 trace_before(nullptr);
		 trace_after("step 3");
	 },
	 {"L1 foo(Enter)", "L1 foo (after) step 3"}, 1, "foo"},
	{"NestedLeavesNameEachLevel", -1,
	 [] {
		 set_func_name("outer");
		 trace_before(nullptr);
		 set_func_name("inner");
		 trace_before(nullptr);
		 trace_after(nullptr);
		 trace_before("back");
		 trace_after(nullptr);
	 },
	 {"L1 outer(Enter)", "L2 inner(Enter)", "L2 inner(Leave)", "L1 outer (before) back",
	  "L1 outer(Leave)"},
	 0, "unknown_function"},
	{"LeaveAtDepthZeroIsEmptyAfterNote", -1, [] { trace_after(nullptr); },
	 {"L0 unknown_function (after) "}, 0, "unknown_function"},
	{"NotesAtDepthZeroNameUnknownFunction", -1,
	 [] {
		 trace_before("note");
		 trace_after("done");
	 },
	 {"L0 unknown_function (before) note", "L0 unknown_function (after) done"}, 0,
	 "unknown_function"},
	{"FortyOneEnters", -1,
	 [] {
		 for (int i = 1; i <= 41; i++) {
			 set_func_name("f" + std::to_string(i));
			 trace_before(nullptr);
		 }
	 },
	 forty_one_enters(), 40, "f41"},
	{"EnterAfterLeaveWithoutNewName", -1,
	 [] {
		 set_func_name("foo");
		 trace_before(nullptr);
		 trace_after(nullptr);
		 trace_before(nullptr);
	 },
	 {"L1 foo(Enter)", "L1 foo(Leave)", "L1 unknown_function(Enter)"}, 1, "unknown_function"},
	{"NullFuncNameEntersUnknownFunction", -1,
	 [] {
		 func_name = nullptr;
		 trace_before(nullptr);
	 },
	 {"L1 unknown_function(Enter)"}, 1, "unknown_function"},
	// After a leave func_name points at the trace's own text; a test that
	// copies its next name through the pointer names the next enter.
	{"NameCopiedThroughFuncNameAfterLeave", -1,
	 [] {
		 set_func_name("foo");
		 trace_before(nullptr);
		 trace_after(nullptr);
		 snprintf(func_name, KIV_NAME_SIZE, "%s", "bar");
		 trace_before(nullptr);
		 trace_after(nullptr);
	 },
	 {"L1 foo(Enter)", "L1 foo(Leave)", "L1 bar(Enter)", "L1 bar(Leave)"}, 0,
	 "unknown_function"},
	// The enter names func_name as given; the stack keeps 79 characters.
	{"LongNameKeptTo79Characters", -1,
	 [] {
		 static const std::string name = long_name(100);
		 func_name = const_cast<char *>(name.c_str());
		 trace_before(nullptr);
		 trace_before("s");
		 trace_after(nullptr);
	 },
	 {"L1 " + long_name(100) + "(Enter)", "L1 " + long_name(79) + " (before) s",
	  "L1 " + long_name(79) + "(Leave)"},
	 0, "unknown_function"},
	{"NameOf79CharactersKeptWhole", -1,
	 [] {
		 static const std::string name = long_name(79);
		 func_name = const_cast<char *>(name.c_str());
		 trace_before(nullptr);
		 trace_after(nullptr);
	 },
	 {"L1 " + long_name(79) + "(Enter)", "L1 " + long_name(79) + "(Leave)"}, 0,
	 "unknown_function"},
	// A depth set by the program outside 0 to 40 is taken as the nearest
	// bound.
	{"DepthOutOfRangeBroughtToBound", -1,
	 [] {
		 trace_level = 99;
		 trace_before("x");
		 trace_level = -3;
		 trace_after("y");
	 },
	 {"L40 unknown_function (before) x", "L0 unknown_function (after) y"}, 0,
	 "unknown_function"},
};

class TraceCaseTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceCaseTest, ReportsAndDepth)
{
	const TraceCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] {
		trace = c.trace_flag;
		c.calls();
		printf("level %d func %s\n", trace_level, func_name != nullptr ? func_name : "(null)");
	});
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.err, at_form(c.reports));
	EXPECT_EQ(r.out, "level " + std::to_string(c.level_after) + " func " + c.func_name_after + "\n");
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceCaseTest, ::testing::ValuesIn(kTraceCases),
			 [](const ::testing::TestParamInfo<TraceCase> &p) { return std::string(p.param.name); });

// Under the suite a TRACE report is a full report line with message number 0
// on the report queue.
TEST(TraceUnderSuite, FullFormWithMessageNumberZero)
{
	ts::KeyFile keyfile;
	keyfile.export_to_environment();
	ts::OwnedQueue reports(keyfile.path(), KIV_PROJ_REPORT);

	ts::ProcessResult r = ts::run_in_child([] {
		exec_by_kiv = -1;
		trace = -1;
		set_func_name("foo");
		trace_before(nullptr);
		trace_after(nullptr);
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");

	std::vector<ts::QueueMessage> got = reports.drain();
	ASSERT_EQ(got.size(), 2u);
	const char *texts[] = {"L1 foo(Enter)", "L1 foo(Leave)"};
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].type, KIV_TRACE);
		EXPECT_EQ(line_shape(got[i].text),
			  std::string("Diagnostic.unknown_test.0 ##/##/## ##:##:## unknown_test "
				      "unknown_device TRACE: ") +
				  texts[i] + "\n");
	}
}

}  // namespace
