// Catalogue texts compiled by the system's gencat are formats that a
// translator wrote: each is used only when it takes, position by position,
// the arguments of its reference (the program's message text, else its
// registered format, else the library's built-in text); otherwise the
// reference is used, and a text with %n goes out as its characters. One
// WARNING names each such number, once per process.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <functional>
#include <sstream>
#include <string>

#include "libtest.h"
#include "library_fixture.h"
#include "test_support.h"

namespace {

const char kPrefix[] = "Diagnostic.unknown_test.";
const char kMid[] = " <TS> unknown_test unknown_device ";

std::string line(int number, const char *type, const std::string &text)
{
	return kPrefix + std::to_string(number) + kMid + type + ": " + text + "\n";
}

std::string other_arguments(int number)
{
	return line(0, "WARNING", "\"Message " + std::to_string(number) +
					  ": its catalogue text takes other arguments than its reference text; "
					  "the reference text is used.\"");
}

std::string not_a_format(int number)
{
	return line(0, "WARNING", "\"Message " + std::to_string(number) +
					  ": its catalogue text is no usable format (%n, or a conversion printf "
					  "cannot fill); it is sent as it reads.\"");
}

struct CheckCase {
	const char *name;
	const char *catalogued;	// the catalogue's text of number 1
	const char *msg_text;	// the program's message text of number 1, or null
	const char *registered;	// the registered format of number 1, or null
	std::function<void()> report;	// reports number 1 (twice where it says)
	std::string expected;
};

class CatalogueCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CatalogueCheck, UsesTheTextOnlyWhenItTakesTheReferenceArguments)
{
	const CheckCase &c = GetParam();
	ts::TempDir dir;
	std::string cat = dir.file("prog.cat");
	ASSERT_EQ(lt::compile_catalogue(dir.write("prog.msg", std::string("$set 1\n1 ") + c.catalogued + "\n"), cat),
		  0);
	ts::ProcessResult r = ts::run_in_child([&] {
		if (c.msg_text != nullptr)
			lt::read_msg_text(std::string("1 ") + c.msg_text + "\n");
		if (c.registered != nullptr) {
			static kiv_msg_format table[1];
			table[0] = {1, c.registered};
			kiv_register_msg_formats(table, 1);
		}
		kiv_catd = catopen(cat.c_str(), 0);
		if (kiv_catd == (nl_catd)-1)
			_exit(3);
		c.report();
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(lt::mask_stamps(r.err), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CatalogueCheck,
	::testing::Values(
		CheckCase{"TranslationWithTheSameArgumentsIsUsed", "Platte %s defekt", "Disk %s failed", nullptr,
			  [] { kiv_message(0, KIV_ERROR, nullptr, 1, "sda"); },
			  line(1, "ERROR", "Platte sda defekt||sda")},
		CheckCase{"ReorderedPositionsAreTheSameArguments", "Block %2$d von %1$s", "Disk %s block %d", nullptr,
			  [] { kiv_message(0, KIV_INFO, nullptr, 1, "sda", 7); },
			  line(1, "INFO", "Block 7 von sda||sda,7")},
		CheckCase{"TenStringsForOneFallBackOnceWithOneWarning", "%s %s %s %s %s %s %s %s %s %s",
			  "Disk %s failed", nullptr,
			  [] {
				  kiv_message(0, KIV_ERROR, nullptr, 1, "sda");
				  kiv_message(0, KIV_ERROR, nullptr, 1, "sdb");
			  },
			  other_arguments(1) + line(1, "ERROR", "Disk sda failed||sda") +
				  line(1, "ERROR", "Disk sdb failed||sdb")},
		CheckCase{"StringForAnIntFallsBack", "%s Fehler", "%d errors", nullptr,
			  [] { kiv_message(0, KIV_INFO, nullptr, 1, 3); },
			  other_arguments(1) + line(1, "INFO", "3 errors||3")},
		CheckCase{"WriteBackIsSentAsItReads", "zählte %d%n", "counted %d", nullptr,
			  [] {
				  int spare = 0;
				  kiv_message(0, KIV_INFO, nullptr, 1, 4, &spare);
				  kiv_message(0, KIV_INFO, nullptr, 1, 5, &spare);
			  },
			  not_a_format(1) + line(1, "INFO", "zählte %d%n") + line(1, "INFO", "zählte %d%n")},
		CheckCase{"RegisteredFormatIsTheReferenceWithoutAMessageText", "%s items", nullptr, "%d items",
			  [] { kiv_message(0, KIV_INFO, nullptr, 1, 9); },
			  other_arguments(1) + line(1, "INFO", "9 items||9")},
		CheckCase{"RegisteredFormatAcceptsItsMatch", "%d Teile", nullptr, "%d items",
			  [] { kiv_message(0, KIV_INFO, nullptr, 1, 9); }, line(1, "INFO", "9 Teile||9")},
		CheckCase{"CutOffConversionIsSentAsItReads", "100%", "complete", nullptr,
			  [] { kiv_message(0, KIV_INFO, nullptr, 1); }, not_a_format(1) + line(1, "INFO", "100%")}),
	[](const ::testing::TestParamInfo<CheckCase> &p) { return std::string(p.param.name); });

// Without a catalogue the program's message text file is checked against
// the registered formats in the same way.
TEST(MessageTextCheck, RegisteredFormatsJudgeTheMessageFile)
{
	ts::ProcessResult r = ts::run_in_child([] {
		lt::read_msg_text("1 wrote %n\n2 %s %s %s %s %s %s %s %s %s %s\n3 %s at %d\n");
		static const kiv_msg_format table[] = {{2, "%s"}, {3, "%s at %d"}};
		kiv_register_msg_formats(table, 2);
		int spare = 0;
		kiv_message(0, KIV_INFO, nullptr, 1, &spare);
		kiv_message(0, KIV_INFO, nullptr, 2, "sda");
		kiv_message(0, KIV_INFO, nullptr, 3, "sda", 7);
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(lt::mask_stamps(r.err), not_a_format(1) + line(1, "INFO", "wrote %n") + other_arguments(2) +
						  line(2, "INFO", "sda||sda") + line(3, "INFO", "sda at 7||sda,7"));
}

// The library's own texts: a catalogue text for 4000 that takes a string
// where the built-in text takes an int is replaced by the built-in text.
TEST(LibraryTextCheck, BuiltInTextIsTheReference)
{
	ts::TempDir dir;
	std::string cat = dir.file("libtest.cat");
	ASSERT_EQ(lt::compile_catalogue(dir.write("libtest.msg", "$set 1\n4000 Keine Meldung %s\n"), cat), 0);
	ts::ProcessResult r = ts::run_in_child([&] {
		lib_catd = catopen(cat.c_str(), 0);
		if (lib_catd == (nl_catd)-1)
			_exit(3);
		kiv_message(0, KIV_INFO, nullptr, 1234);
		kiv_message(0, KIV_INFO, nullptr, 1235);
	});
	ASSERT_TRUE(r.exited) << r.err;
	// Each first miss is also followed by where the text was looked for;
	// that line is checked with the lookup, here only the 4000 text counts.
	std::string reports;
	std::istringstream in(lt::mask_stamps(r.err));
	for (std::string one; std::getline(in, one);)
		if (one.find(" was looked for in the message files ") == std::string::npos)
			reports += one + "\n";
	EXPECT_EQ(reports,
		  other_arguments(4000) + line(0, "WARNING", "\"Could not find text for message id 1234.\"") +
			  line(1234, "INFO", "1234") +
			  line(0, "WARNING", "\"Could not find text for message id 1235.\"") +
			  line(1235, "INFO", "1235"));
}

// The library's catalogue translates the warning about a catalogue text that
// takes other arguments under a number of its own, beside the key file's
// warning 4020: each takes its own translation.
TEST(LibraryTextCheck, TheArgumentWarningHasANumberOfItsOwn)
{
	ts::TempDir dir;
	std::string lib_cat = dir.file("libtest.cat"), prog_cat = dir.file("prog.cat");
	ASSERT_EQ(lt::compile_catalogue(dir.write("libtest.msg",
						  "$set 1\n"
						  "4020 Diagnostic.libtest.4020 WARNUNG: /tmp/kiv.pid nicht lesbar.\\n\n"
						  "4022 \"Meldung %d: falsche Argumente im Katalog.\"\n"),
					  lib_cat),
		  0);
	ASSERT_EQ(lt::compile_catalogue(dir.write("prog.msg", "$set 1\n1 %s Fehler\n"), prog_cat), 0);
	ts::ProcessResult r = ts::run_in_child([&] {
		lt::read_msg_text("1 %d errors\n");
		lib_catd = catopen(lib_cat.c_str(), 0);
		kiv_catd = catopen(prog_cat.c_str(), 0);
		if (lib_catd == (nl_catd)-1 || kiv_catd == (nl_catd)-1)
			_exit(3);
		kiv_message(0, KIV_INFO, nullptr, 1, 3);
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(lt::mask_stamps(r.err), line(0, "WARNING", "\"Meldung 1: falsche Argumente im Katalog.\"") +
						  line(1, "INFO", "3 errors||3"));
}

}  // namespace
