// The cause/action text: headers, numbered items, the 512-character list part,
// the shared storage, and the text's place in a report line. Each case runs in
// a child of its own: the text areas are process-wide.
#include <stdio.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <ostream>

#include "libtest.h"
#include "line_shape.h"
#include "test_support.h"

namespace {

const std::string kCauses = " ->Probable Cause(s):";
const std::string kActions = " =>Recommended Action(s):";

// A result as the child prints it: the text in brackets, or null.
std::string shown(const char *text)
{
	return text != nullptr ? "[" + std::string(text) + "]" : "null";
}

std::string run_of(char c, size_t n)
{
	return std::string(n, c);
}

struct CauseActionCase {
	const char *name;
	std::function<std::string()> calls;	// returns what the child prints
	std::string expected;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const CauseActionCase &c, std::ostream *os)
{
	*os << c.name;
}

// An empty list is a null first item; the null after it ends the argument
// list as the sentinel check asks.
const CauseActionCase kCases[] = {
	{"EmptyCausesIsNull", [] { return shown(err_causes(nullptr, nullptr)); }, "null"},
	{"NullCausesWithoutActionsIsNull", [] { return shown(err_actions(nullptr, nullptr, nullptr)); },
	 "null"},
	{"ActionsAloneBeginWithTheirHeader",
	 [] { return shown(err_actions(nullptr, "a1", nullptr)); }, "[" + kActions + " (1)a1]"},
	{"CausesThenActions",
	 [] { return shown(err_actions(err_causes("c1", "c2", nullptr), "a1", nullptr)); },
	 "[" + kCauses + " (1)c1 (2)c2" + kActions + " (1)a1]"},
	{"WithoutActionsTheCausesComeBackUnchanged",
	 [] {
		 char *causes = err_causes("c1", nullptr);
		 char *joined = err_actions(causes, nullptr, nullptr);
		 return std::string(joined == causes ? "same " : "other ") + shown(joined);
	 },
	 "same [" + kCauses + " (1)c1]"},
	{"NumbersPastNine",
	 [] {
		 return shown(err_causes("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
					 nullptr));
	 },
	 "[" + kCauses + " (1)a (2)b (3)c (4)d (5)e (6)f (7)g (8)h (9)i (10)j (11)k]"},
	// 304 characters fit; the second item is cut at 512 and the third is
	// left out.
	{"ListPartCutInsideTheItemThatDoesNotFit",
	 [] {
		 std::string a = run_of('a', 300), b = run_of('b', 300);
		 return shown(err_causes(a.c_str(), b.c_str(), "c", nullptr));
	 },
	 "[" + kCauses + " (1)" + run_of('a', 300) + " (2)" + run_of('b', 204) + "]"},
	{"ListPartCutInsideTheNumberText",
	 [] {
		 std::string a = run_of('a', 506);
		 return shown(err_causes(a.c_str(), "x", nullptr));
	 },
	 "[" + kCauses + " (1)" + run_of('a', 506) + " (]"},
	{"ListPartOfExactly512KeepsTheItemWhole",
	 [] {
		 std::string a = run_of('a', 508);
		 return shown(err_causes(a.c_str(), "z", nullptr));
	 },
	 "[" + kCauses + " (1)" + run_of('a', 508) + "]"},
	{"ActionsListPartCutToo",
	 [] {
		 std::string a = run_of('a', 600);
		 return shown(err_actions(nullptr, a.c_str(), "b", nullptr));
	 },
	 "[" + kActions + " (1)" + run_of('a', 508) + "]"},
	{"SuccessiveCausesShareStorage",
	 [] {
		 char *first = err_causes("c1", nullptr);
		 char *second = err_causes("d1", "d2", nullptr);
		 return std::string(first == second ? "same " : "other ") + shown(first);
	 },
	 "same [" + kCauses + " (1)d1 (2)d2]"},
	{"SuccessiveActionsShareStorage",
	 [] {
		 char *first = err_actions(nullptr, "a1", nullptr);
		 char *second = err_actions(nullptr, "b1", nullptr);
		 return std::string(first == second ? "same " : "other ") + shown(first);
	 },
	 "same [" + kActions + " (1)b1]"},
	// A joined text handed back in gets more actions after it.
	{"JoinedTextHandedBackIn",
	 [] {
		 char *joined = err_actions(err_causes("c1", nullptr), "a1", nullptr);
		 return shown(err_actions(joined, "a2", nullptr));
	 },
	 "[" + kCauses + " (1)c1" + kActions + " (1)a1" + kActions + " (1)a2]"},
	{"HeadersOfTheProgram",
	 [] {
		 err_causes_msg = " Causes:";
		 err_actions_msg = " Actions:";
		 return shown(err_actions(err_causes("c1", nullptr), "a1", nullptr));
	 },
	 "[ Causes: (1)c1 Actions: (1)a1]"},
	// The areas are fixed: a header is kept to 128 characters and a causes
	// text not made by err_causes to 640 in the joined text.
	{"OverlongHeaderIsCut",
	 [] {
		 static const std::string header = run_of('h', 200);
		 err_causes_msg = header.c_str();
		 return shown(err_causes("c1", nullptr));
	 },
	 "[" + run_of('h', 128) + " (1)c1]"},
	{"OverlongCausesTextIsCut",
	 [] {
		 std::string causes = run_of('c', 2000);
		 return shown(err_actions(causes.c_str(), "a1", nullptr));
	 },
	 "[" + run_of('c', 640) + kActions + " (1)a1]"},
};

class CauseActionTest : public ::testing::TestWithParam<CauseActionCase> {};

TEST_P(CauseActionTest, Text)
{
	const CauseActionCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] { fputs(c.calls().c_str(), stdout); });
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, c.expected);
	EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(CauseAction, CauseActionTest, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<CauseActionCase> &p) { return std::string(p.param.name); });

// send_message puts the cause/action text directly after the message text in
// the cause/action form of the report line.
TEST(CauseActionReport, FollowsTheMessageText)
{
	ts::ProcessResult r = ts::run_in_child([] {
		char *text = err_actions(err_causes("c1", "c2", nullptr), "a1", nullptr);
		send_message(0, KIV_INFO, text, "disk %s failed", "sda");
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(line_shape(r.err), "Diagnostic.unknown_test.9999 ##/##/## ##:##:## unknown_test "
				     "unknown_device INFO: disk sda failed ->Probable Cause(s): "
				     "(1)c1 (2)c2 =>Recommended Action(s): (1)a1\n");
}

}  // namespace
