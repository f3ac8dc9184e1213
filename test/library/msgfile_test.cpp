// Message text files: the reader, its reports, and the lookup order.
#include <gtest/gtest.h>
#include <nl_types.h>
#include <stdio.h>

#include <string>
#include <ostream>

#include "libtest.h"
#include "library_fixture.h"
#include "msg_catalog.h"
#include "test_support.h"

namespace {

// The program's table as "number:[text]" lines.
std::string table_dump(bool library = false)
{
	// Table and counter must be picked as a pair: testmsgp goes with msgno, testmsgp_lib with
	// msgnoL.
	msg_entry **table = library ? testmsgp_lib : testmsgp;
	int count = library ? msgnoL : msgno;
	std::string out;
	// Entries come out in stored order and repeated numbers are not merged, so the dump also shows
	// order and duplicates.
	for (int i = 0; i < count; i++)
		out += std::to_string(table[i]->msg_no) + ":[" + table[i]->text + "]\n";
	return out;
}

// Reads content in a child; stdout gets the table, stderr the reports.
ts::ProcessResult read_in_child(const std::string &content)
{
	// The reader fills global tables and may end the process, so each run gets a child and leaves
	// the parent's tables untouched.
	return ts::run_in_child([&] {
		lt::read_msg_text(content);
		// Reached only when the reader returns; if it ends the process, no table appears on
		// stdout.
		fputs(table_dump().c_str(), stdout);
	});
}

// Expected report as it looks after mask_stamps has put <TS> in place of the time; line counts
// from 1 within the message file.
std::string info_report(int line, const char *problem)
{
	return "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device INFO: \"test.msg line " +
	       std::to_string(line) + ": " + problem + "\"\n";
}

// One input file with the exact table_dump output and the exact masked stderr it must give; an
// empty reports string means that nothing may be reported.
struct ReaderCase {
	const char *name;
	std::string content;
	std::string table;
	std::string reports;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const ReaderCase &c, std::ostream *os)
{
	*os << c.name;
}

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, StoresTextsAndReportsProblemsOnTheirLines)
{
	const ReaderCase &c = GetParam();
	ts::ProcessResult r = read_in_child(c.content);
	ASSERT_TRUE(r.exited) << r.err;
	// Refused lines are only reported: the child still ends with 0.
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, c.table);
	EXPECT_EQ(lt::mask_stamps(r.err), c.reports);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Reader,
	::testing::Values(
		ReaderCase{"LeadingBlanksAndOneSeparator", "  42 Disk %s not found\n", "42:[Disk %s not found]\n", ""},
		ReaderCase{"SecondBlankBelongsToText", "42  text\n42\ttext\n", "42:[ text]\n42:[text]\n", ""},
		ReaderCase{"LeadingZerosIgnored", "007 text\n", "7:[text]\n", ""},
		ReaderCase{"AllZeroNumbersRefused", "0 text\n000 text\n", "",
			   info_report(1, "invalid msg_id") + info_report(2, "invalid msg_id")},
		ReaderCase{"NumberWithoutText", "42\n43 next\n44 \nx\n", "43:[next]\n44:[]\n",
			   info_report(1, "empty message") + info_report(4, "invalid message line")},
		ReaderCase{"DirectivesAndHashLines", "$set 1\n$quote \"\n# note\n5 x\n", "5:[x]\n",
			   info_report(3, "invalid message line")},
		ReaderCase{"Continuation", "42 first\\\nsecond\n#\n", "42:[firstsecond]\n",
			   info_report(3, "invalid message line")},
		ReaderCase{"ContinuationIntoEmptyLineEndsText", "42 first\\\n\n43 x\n#\n",
			   "42:[first]\n43:[x]\n", info_report(4, "invalid message line")},
		ReaderCase{"Escapes", "1 a\\nb\\tc\\\\d\\101e\\q\\b\\f\\r\\v\n",
			   "1:[a\nb\tc\\d101eq\b\f\r\v]\n", ""},
		ReaderCase{"TextRightAfterDigits", "12abc\n", "12:[abc]\n", ""},
		ReaderCase{"TrailingBlanksAndCarriageReturnKept", "5 abc  \r\n\r\n", "5:[abc  \r]\n",
			   info_report(2, "invalid message line")},
		ReaderCase{"LastLineWithoutNewline", "5 abc", "5:[abc]\n", ""},
		ReaderCase{"BackslashAtEndOfFile", "5 abc\\", "5:[abc]\n", ""},
		ReaderCase{"LargestNumber", "2147483647 x\n", "2147483647:[x]\n", ""},
		ReaderCase{"Duplicates", "7 first\n7 second\n", "7:[first]\n7:[second]\n", ""}),
	[](const ::testing::TestParamInfo<ReaderCase> &p) { return std::string(p.param.name); });

TEST(ReaderLimits, NumberTooLargeEndsTheProcessWith9860)
{
	ts::ProcessResult r = read_in_child("1 ok\n2147483648 x\n");
	ASSERT_TRUE(r.exited);
	// An exit status keeps only the low eight bits, so 9860 arrives as 132.
	EXPECT_EQ(r.exit_code, 9860 & 0xff);
	EXPECT_EQ(lt::mask_stamps(r.err),
		  "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device ERROR: \"test.msg line 2: number "
		  "too large (2147483648)\"\n");
	// Entry 1 had been read, but the process ended inside the reader, before the dump; only the
	// hook's line is left.
	EXPECT_EQ(r.out, "hook clean_up\n");
}

TEST(ReaderLimits, NumberTooLargeGoesOnWithWrapAroundUnderRunOnError)
{
	// Under run-on-error the first errors return: the number wraps in 32 bits.
	ts::ProcessResult r = ts::run_in_child([] {
		// Set inside the child, so the other tests keep the default, under which this error is
		// fatal.
		run_on_error = -1;
		lt::read_msg_text("0004294967297 x\n");	// 2^32 + 1, leading zeros not shown
		fputs(table_dump().c_str(), stdout);
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	// 4294967297 - 4294967296 = 1, so the text is stored under number 1.
	EXPECT_EQ(r.out, "1:[x]\n");
	EXPECT_NE(r.err.find("number too large (4294967297)"), std::string::npos) << r.err;
}

TEST(ReaderLimits, OverlongTextKeepsItsFirst1024CharactersAndReadingGoesOn)
{
	// The 476 characters over the limit must be skipped up to the newline; otherwise entry 2 would
	// not follow directly.
	ts::ProcessResult r = read_in_child("1 " + std::string(1500, 'a') + "\n2 next\n");
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.out, "1:[" + std::string(1024, 'a') + "]\n2:[next]\n");
}

TEST(ReaderLimits, TableHolds2000EntriesAndSaysSoOnce)
{
	std::string content;
	// Three entries more than fit, so a report for each refused entry would show up as three.
	for (int i = 1; i <= 2003; i++)
		content += std::to_string(i) + " t" + std::to_string(i) + "\n";
	ts::ProcessResult r = ts::run_in_child([&] {
		lt::read_msg_text(content);
		// Index 1999 is the last slot in use, holding entry 2000.
		printf("%d %d %s\n", msgno, testmsgp[1999]->msg_no, testmsgp[1999]->text);
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.out, "2000 2000 t2000\n");
	EXPECT_EQ(lt::mask_stamps(r.err), info_report(2001, "more than 2000 messages, the rest is ignored"));
}

TEST(ReaderLimits, LibraryFileFillsTheLibraryTable)
{
	ts::ProcessResult r = ts::run_in_child([] {
		lt::read_msg_text("5 lib\n", true);
		// The program's count is printed too, to show that it stays 0.
		printf("%d %d %s", msgno, msgnoL, table_dump(true).c_str());
	});
	EXPECT_EQ(r.out, "0 1 5:[lib]\n");
}

// The reduced format is a subset of gencat's: on the files of the common
// subset, the reader stores what catgets returns from the compiled file.
TEST(GencatAgreement, StoredTextsEqualWhatCatgetsReturns)
{
	const char *files[] = {
		"$set 1\n1 plain\n2\ttab separated\n3 esc \\b\\f\\n\\r\\t\\v\\\\ end\n4 back\\qslash %s\n",
		"$set 1\n10 cont\\\ninued\n11 cut\\\n\n12 after cut\n13 three\\\n  lines\\\n here\n",
		"$set 1\n20 \n21 %d items\n22 trail  \n23 last",
		"$set 1\n30 first\n30 second\n31 x\n31 y\n",
	};
	for (const char *content : files) {
		ts::TempDir dir;
		std::string msg = dir.write("t.msg", content);
		std::string cat = dir.file("t.cat");
		int rc = lt::compile_catalogue(msg, cat);
		ASSERT_TRUE(rc == 0 || rc == 1) << "gencat failed on:\n" << content;	// 1: duplicates

		ts::ProcessResult r = ts::run_in_child([&] {
			lt::read_msg_text(content);
			// The handle stays local and is not put in kiv_catd, so kiv_getmsg answers from the
			// table just read and not from the compiled file.
			nl_catd catd = catopen(cat.c_str(), 0);
			if (catd == (nl_catd)-1) {
				printf("catopen failed\n");
				return;
			}
			for (int i = 0; i < msgno; i++) {
				int n = testmsgp[i]->msg_no;
				// Lookups take the first entry of a number, as catgets does.
				const char *ours = kiv_getmsg(n);
				// catgets returns its last argument when it finds nothing, so nullptr tells a
				// missing message from an empty one.
				const char *theirs = catgets(catd, 1, n, nullptr);
				if (theirs == nullptr || std::string(ours) != theirs)
					printf("%d: reader [%s] catgets [%s]\n", n, ours, theirs ? theirs : "(none)");
			}
			printf("compared %d\n", msgno);
		});
		ASSERT_TRUE(r.exited) << r.err;
		// A difference or a failed catopen prints its line first, so the output then no longer
		// starts with "compared".
		EXPECT_EQ(r.out.rfind("compared ", 0), 0u) << "differences for:\n" << content << "\n" << r.out;
		// The first newline is also the last character: there is exactly one line.
		EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
		EXPECT_EQ(r.err, "");
	}
}

// kiv_getmsg's sources, in order. A: program catalogue, B: program table,
// C: library catalogue, D: library table.
struct LookupCase {
	const char *name;
	// Which sources the child sets up; the others stay unopened or empty.
	bool program_cat, program_table, library_cat, library_table;
	int number;
	const char *expected;	// nullptr for no text
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const LookupCase &c, std::ostream *os)
{
	*os << c.name;
}

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, TriesTheSourcesInOrder)
{
	const LookupCase &c = GetParam();
	ts::TempDir dir;
	std::string program_cat = dir.file("program.cat"), library_cat = dir.file("libtest.cat");
	// Each text names its source and number, and each source reaches one number further than the
	// one before: with all four present, number 3 is in neither A nor B, so C3 must come back.
	ASSERT_EQ(lt::compile_catalogue(dir.write("p.msg", "$set 1\n1 A1\n"), program_cat), 0);
	ASSERT_EQ(lt::compile_catalogue(dir.write("l.msg", "$set 1\n1 C1\n2 C2\n3 C3\n"), library_cat), 0);

	// Tables and catalogue handles are global, so they are filled in a child and no case sees
	// another's sources.
	ts::ProcessResult r = ts::run_in_child([&] {
		if (c.program_table)
			lt::read_msg_text("1 B1\n2 B2\n");
		if (c.library_table)
			lt::read_msg_text("1 D1\n2 D2\n3 D3\n4 D4\n", true);
		if (c.program_cat)
			kiv_catd = catopen(program_cat.c_str(), 0);
		if (c.library_cat)
			lib_catd = catopen(library_cat.c_str(), 0);
		const char *text = kiv_getmsg(c.number);
		// Keeps a missing text apart from the single blank that some lookups return.
		printf("%s", text ? text : "(null)");
	});
	EXPECT_EQ(r.out, c.expected ? c.expected : "(null)");
}

// With the program table empty, number 3 gives no text although both library sources have it; with
// the program table filled and the library table empty, it gives a blank. Number 0 has no text
// even with both tables filled.
INSTANTIATE_TEST_SUITE_P(
	Order, Lookup,
	::testing::Values(
		LookupCase{"ProgramCatalogueFirst", true, true, true, true, 1, "A1"},
		LookupCase{"ProgramTableBeforeLibraryCatalogue", true, true, true, true, 2, "B2"},
		LookupCase{"LibraryCatalogueBeforeLibraryTable", true, true, true, true, 3, "C3"},
		LookupCase{"LibraryTableLast", true, true, true, true, 4, "D4"},
		LookupCase{"NowhereWithBothTablesIsABlank", true, true, true, true, 99, " "},
		LookupCase{"LibraryTableEmptyIsABlank", false, true, false, false, 3, " "},
		LookupCase{"EmptyProgramTableHidesTheLibrary", false, false, true, true, 3, nullptr},
		LookupCase{"EmptyProgramTableStillSeesItsCatalogue", true, false, true, true, 1, "A1"},
		LookupCase{"NumberZeroHasNoText", false, true, false, true, 0, nullptr}),
	[](const ::testing::TestParamInfo<LookupCase> &p) { return std::string(p.param.name); });

}  // namespace
