// kivmsgc, the message file checker and header generator, run as the build
// runs it on real files; its headers compiled by the project's C and C++
// compilers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One run of `kivmsgc check`: the texts of its input files, the exit status, and the exact
// standard error wanted. The files land in a new folder for each test, so the messages cannot hold
// their paths and carry {P} and {T} until the test fills them in.
struct CheckCase {
	const char *name;
	const char *program;	 // NAME.msg
	const char *translation; // NAME.fr.msg, or nullptr
	int status;
	const char *problems;	 // standard error; {P} stands for the program's file, {T} for the translation
};

const CheckCase kCheckCases[] = {
	{"clean", "$set 1\n$ name HELLO\n1 Hello %s, %d times.\n2 plain\\n\n", nullptr, 0, ""},
	{"number_twice", "$set 1\n1 one\n2 two\n1 again\n", nullptr, 1,
	 "{P}:4: message 1 appears twice (first at line 2)\n"},
	{"percent_n", "$set 1\n7 counted%n\n", nullptr, 1,
	 "{P}:2: message 7: %n writes through an argument; a message text may not hold it\n"},
	{"malformed_line", "$set 1\nx 1 text\n", nullptr, 1,
	 "{P}:2: invalid message line (it begins with 'x'; comments begin with '$')\n"},
	{"dos_line_ends", "$set 1\r\n1 one\r\n", nullptr, 1,
	 "{P}:2: message 1 ends in a carriage return (the file has DOS line ends)\n"},
	{"other_set", "$set 2\n1 one\n", nullptr, 1,
	 "{P}:1: \"$set 2\": the library looks in message set 1 only; use \"$set 1\"\n"},
	{"quote_directive", "$quote \"\n1 one\n", nullptr, 1,
	 "{P}:1: \"$quote\": the library reads texts without quotes or deleted sets; gencat would read this "
	 "file differently\n"},
	{"octal_escape", "$set 1\n1 A\\101\n", nullptr, 1,
	 "{P}:2: \"\\1\": gencat reads an octal escape here, the library the digit itself\n"},
	{"no_text", "$set 1\n5\n", nullptr, 1, "{P}:2: message 5 has no text (the library stores nothing for it)\n"},
	{"no_blank", "$set 1\n5text\n", nullptr, 1,
	 "{P}:2: message 5: no blank between the number and the text (the library and gencat read such a line "
	 "differently)\n"},
	{"number_too_large", "$set 1\n2147483648 big\n", nullptr, 1,
	 "{P}:2: message number 2147483648 is too large (at most 2147483647)\n"},
	{"name_not_identifier", "$set 1\n$ name 9lives\n1 one\n", nullptr, 1, "{P}:2: \"$ name\" takes one C identifier\n"},
	{"name_above_a_comment", "$set 1\n$ name ONE\n$ a comment\n1 one\n", nullptr, 1,
	 "{P}:2: \"$ name ONE\" must stand just above its message line\n"},
	{"name_taken", "$set 1\n$ name ONE\n1 one\n$ name ONE\n2 two\n", nullptr, 1, "{P}:5: the name ONE is taken (line 3)\n"},
	{"default_name_taken", "$set 1\n$ name MSG_2\n1 one\n2 two\n", nullptr, 1, "{P}:4: the name MSG_2 is taken (line 3)\n"},
	{"translation_agrees", "$set 1\n1 %d of %s\n2 %ld ns\n", "$set 1\n1 %d de %s\n2 %ld ns\n", 0, ""},
	{"translation_reorders_by_position", "$set 1\n1 %d of %s\n", "$set 1\n1 %2$s : %1$d\n", 0, ""},
	{"translation_other_type", "$set 1\n1 %d of %s\n2 %ld ns\n", "$set 1\n1 %d de %s\n2 %d ns\n", 1,
	 "{T}:3: message 2 takes (int) but (long) in {P}:3\n"},
	{"translation_swapped", "$set 1\n1 %d of %s\n", "$set 1\n1 %s de %d\n", 1,
	 "{T}:2: message 1 takes (char *, int) but (int, char *) in {P}:2\n"},
	{"translation_one_too_few", "$set 1\n1 %d of %s\n", "$set 1\n1 %d\n", 1,
	 "{T}:2: message 1 takes (int) but (int, char *) in {P}:2\n"},
	{"translation_unknown_number", "$set 1\n1 one\n", "$set 1\n1 un\n3 trois\n", 1, "{T}:3: message 3 is not in {P}\n"},
};

// `from` must not be empty: an empty string is found at every position, the end included, so the
// loop would never finish.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	// The search goes on behind the inserted text, so a `to` that holds `from` is not replaced
	// again: "a" to "aa" in "a" gives "aa", and the next search starts at 2 and finds nothing.
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

class MsgCheck : public ::testing::TestWithParam<CheckCase> {};

// Compares the whole of standard error, not a part of it, so an extra problem line fails a case
// just as a missing one does, and a case with no problems demands silence.
TEST_P(MsgCheck, FailsWithTheFileAndLine)
{
	const CheckCase &c = GetParam();
	ts::TempDir dir;
	std::string program = dir.write("diag.msg", c.program);
	std::vector<std::string> argv = {KIVMSGC, "check", program};
	std::string translation;
	if (c.translation != nullptr) {
		translation = dir.write("diag.fr.msg", c.translation);
		// The translation goes after the program's file: the expected texts judge the second file
		// against the first.
		argv.push_back(translation);
	}
	ts::ProcessResult r = ts::run_program(argv);
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, c.status) << r.err;
	// Gives the expected text the same path strings that went into argv, so "{P}:4:" becomes the
	// full path of diag.msg followed by ":4:". A translation case may name both files in one line.
	std::string expected = replace_all(replace_all(c.problems, "{T}", translation), "{P}", program);
	EXPECT_EQ(r.err, expected);
}

// The case name becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, MsgCheck, ::testing::ValuesIn(kCheckCases),
			 [](const ::testing::TestParamInfo<CheckCase> &param_info) { return std::string(param_info.param.name); });

TEST(MsgHeader, IsNotWrittenForAFileWithProblems)
{
	ts::TempDir dir;
	std::string program = dir.write("diag.msg", "$set 1\n1 one\n1 two\n");
	std::string header = dir.file("diag_msg.h");
	ts::ProcessResult r = ts::run_program({KIVMSGC, "header", program, header});
	EXPECT_EQ(r.exit_code, 1);
	// `test -e` exits with 0 when the path exists, so a nonzero status means that no header was
	// left behind, not even a partial one.
	EXPECT_FALSE(ts::run_program({"/usr/bin/test", "-e", header}).exit_code == 0);
}

// The constants and texts of a generated header, as a C program sees them,
// and the table it registers with the library before main.
TEST(MsgHeader, GivesEachMessageItsNameTextAndRegistration)
{
	ts::TempDir dir;
	// The C++ literal halves the backslashes first: the file holds two before " and", which come
	// out as one, and a backslash with t, which comes out as a tab. The backslash that ends the
	// line of message 12 joins it to the next one.
	std::string program = dir.write("diag.msg",
					"$set 1\n"
					"$ name GREETING\n"
					"10 Hello \"%s\", 100%% sure? \\\\ and\\ttab\n"
					"11 plain\\n\n"
					"$ name LAST_ONE\n"
					"12 continued \\\n"
					"line %ld\n");
	std::string header = dir.file("diag_msg.h");
	ts::ProcessResult gen = ts::run_program({KIVMSGC, "header", program, header});
	ASSERT_EQ(gen.exit_code, 0) << gen.err;
	// The program defines the two library functions itself, so it links without the library. Its
	// kiv_register_msg_formats keeps the table it is handed; without a registration before main,
	// seen_count stays 0 and the loop prints no lines.
	dir.write("main.c",
		  "#include <stdio.h>\n"
		  "#include \"diag_msg.h\"\n"
		  "static const struct kiv_msg_format *seen;\n"
		  "static size_t seen_count;\n"
		  "void kiv_register_msg_formats(const struct kiv_msg_format *t, size_t n) { seen = t; seen_count = n; }\n"
		  "void kiv_message(int e, int t, const char *s, int n, ...) { (void)e; (void)t; (void)s; (void)n; }\n"
		  "int main(void)\n"
		  "{\n"
		  "\tprintf(\"%d %d %d\\n\", GREETING, MSG_11, LAST_ONE);\n"
		  "\tprintf(\"[%s][%s][%s]\\n\", KIV_MSGFMT_GREETING, KIV_MSGFMT_MSG_11, KIV_MSGFMT_LAST_ONE);\n"
		  "\tfor (size_t i = 0; i < seen_count; i++)\n"
		  "\t\tprintf(\"%d=%s\\n\", seen[i].msg_no, seen[i].format);\n"
		  "\tKIV_REPORT(0, KIV_INFO, NULL, GREETING, \"x\");\n"
		  "\treturn 0;\n"
		  "}\n");
	std::string exe = dir.file("main");
	// With -Werror a mere warning from the generated header fails the build.
	ts::ProcessResult cc = ts::run_program({C_COMPILER, "-Wall", "-Wextra", "-Werror", "-I" LIBTEST_INCLUDE_DIR,
						"-I" + dir.path(), "-o", exe, dir.file("main.c")});
	ASSERT_EQ(cc.exit_code, 0) << cc.err;
	ts::ProcessResult run = ts::run_program({exe});
	// The texts are printed through %s, so "100%%" keeps both percent signs, as a format must.
	// Message 11 ends in its own newline and the loop adds another, hence the empty line after it.
	// KIV_REPORT adds nothing here, since the program's kiv_message has an empty body.
	EXPECT_EQ(run.out, "10 11 12\n"
			   "[Hello \"%s\", 100%% sure? \\ and\ttab][plain\n][continued line %ld]\n"
			   "10=Hello \"%s\", 100%% sure? \\ and\ttab\n"
			   "11=plain\n\n"
			   "12=continued line %ld\n");
}

// `call` is a full statement, pasted as the body of a function; `builds` tells whether the
// compiler must accept it.
struct CallCase {
	const char *name;
	const char *call;
	bool builds;
};

// The calls are written for the messages of the test below: PASSED is "Pass %d of %s: %ld ns" and
// takes an int, a string and a long, hence 3L; MSG_2 takes nothing; no message 3 exists.
const CallCase kCallCases[] = {
	{"fitting", "KIV_REPORT(0, KIV_INFO, \"s\", PASSED, 1, \"two\", 3L);", true},
	{"no_arguments", "KIV_REPORT(0, KIV_INFO, NULL, MSG_2);", true},
	{"string_for_long", "KIV_REPORT(0, KIV_INFO, \"s\", PASSED, 1, \"two\", \"3\");", false},
	{"int_for_string", "KIV_REPORT(0, KIV_INFO, \"s\", PASSED, 1, 2, 3L);", false},
	{"one_too_few", "KIV_REPORT(0, KIV_INFO, \"s\", PASSED, 1, \"two\");", false},
	{"one_too_many", "KIV_REPORT(0, KIV_INFO, \"s\", PASSED, 1, \"two\", 3L, 4);", false},
	{"argument_for_none", "KIV_REPORT(0, KIV_INFO, NULL, MSG_2, 5);", false},
	{"unknown_name", "KIV_REPORT(0, KIV_INFO, NULL, MSG_3);", false},
};

class ReportCall : public ::testing::TestWithParam<std::tuple<CallCase, const char *>> {};

// A report builds when its arguments fit its message, in C and in C++, with
// no warning option given: the check does not depend on the program's.
TEST_P(ReportCall, BuildsOnlyWhenTheArgumentsFit)
{
	const CallCase &c = std::get<0>(GetParam());
	std::string lang = std::get<1>(GetParam());
	ts::TempDir dir;
	std::string program = dir.write("diag.msg", "$set 1\n$ name PASSED\n1 Pass %d of %s: %ld ns\n2 Done.\n");
	ASSERT_EQ(ts::run_program({KIVMSGC, "header", program, dir.file("diag_msg.h")}).exit_code, 0);
	std::string source = dir.write(lang == "c" ? "call.c" : "call.cpp",
				       "#include <stddef.h>\n#include \"diag_msg.h\"\nvoid f(void);\nvoid f(void)\n{\n\t" +
					       std::string(c.call) + "\n}\n");
	// -fsyntax-only stops before code is made or linked, so the library's functions need no
	// definition here.
	ts::ProcessResult r = ts::run_program({lang == "c" ? C_COMPILER : CXX_COMPILER, "-fsyntax-only",
					       "-I" LIBTEST_INCLUDE_DIR, "-I" + dir.path(), source});
	EXPECT_EQ(r.exit_code == 0, c.builds) << r.err;
	if (!c.builds) {
		// A nonzero status alone could have another cause; the word "error" shows that the
		// compiler complained.
		EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
		return;
	}
	// A call that fits builds without a word under the strictest options
	// of the oldest standards the header is for.
	ts::ProcessResult strict = ts::run_program(
		{lang == "c" ? C_COMPILER : CXX_COMPILER, "-fsyntax-only", lang == "c" ? "-std=c99" : "-std=c++11",
		 "-pedantic", "-Wall", "-Wextra", "-Werror", "-I" LIBTEST_INCLUDE_DIR, "-I" + dir.path(), source});
	EXPECT_EQ(strict.exit_code, 0) << strict.err;
	// -Werror already turns warnings into a failing status; this also catches output that leaves
	// the status at 0.
	EXPECT_EQ(strict.err, "");
}

// Pairs each call with both languages: 8 calls make 16 tests.
INSTANTIATE_TEST_SUITE_P(Calls, ReportCall,
			 ::testing::Combine(::testing::ValuesIn(kCallCases), ::testing::Values("c", "cxx")),
			 [](const ::testing::TestParamInfo<std::tuple<CallCase, const char *>> &param_info) {
				 // The language keeps the names apart, as in fitting_c and fitting_cxx; "c++"
				 // could not serve, as a test name may not hold a plus sign.
				 return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param);
			 });

}  // namespace
