// memtest run as a process from the build tree's suite: stand-alone, under
// the suite, with the injected bit flip, and with bad -o items.
#include <stdint.h>


#include <gtest/gtest.h>

#include "diag_support.h"

namespace {

using diag::kBound;
using diag::kStamp;
using diag::lines_of;
using diag::matching;

const char *const kPatterns[] = {"walking-ones", "address-in-address", "random"};

// The framework builds a new fixture for each test, so every test has a key file of its own.
class Memtest : public ::testing::Test {
protected:
	ts::KeyFile keyfile;

	ts::ProcessResult run(const std::vector<std::string> &args)
	{
		return diag::run_suite_program("memtest", args, keyfile);
	}
};

// The INFO line of each pattern in order, for a buffer of `words` words.
void expect_pattern_reports(const std::vector<std::string> &lines, size_t words)
{
	std::vector<std::string> reports = matching(lines, R"(Diagnostic\.memtest\.2001 .*)");
	// A failure here returns from this helper alone and the calling test goes on; it also keeps
	// reports[i] below within range.
	ASSERT_EQ(reports.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		std::string w = std::to_string(words);
		EXPECT_TRUE(diag::match(reports[i], std::string(R"(Diagnostic\.memtest\.2001 )") + kStamp +
							    R"( memtest)" + kBound + R"( mem INFO: Pattern )" + kPatterns[i] +
							    R"(, pass 1 of 1: )" + w +
							    R"( words written and read back correctly\.\|\|)" +
							    kPatterns[i] + ",1,1," + w))
			<< reports[i];
	}
}

TEST_F(Memtest, StandAlonePassVerifiesEveryPattern)
{
	ts::ProcessResult r = run({"-o", "size=64K,seed=0x2a"});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	std::vector<std::string> lines = lines_of(r.err);
	// With 8-byte words this is 65536 / 8 = 8192, the count that the reports must show.
	size_t words = 65536 / sizeof(uintptr_t);
	std::string w = std::to_string(words), ws = std::to_string(sizeof(uintptr_t));
	// A report carries its values twice, in the sentence and again as comma-separated fields after
	// the two bars, and both must agree with the requested size and seed. The buffer's address
	// differs between runs, so just its form is checked.
	EXPECT_EQ(matching(lines, std::string(R"(Diagnostic\.memtest\.2000 )") + kStamp +
					  R"( memtest)" + kBound + R"( mem INFO: Testing 65536 bytes \()" + w + " words of " + ws +
					  R"( bytes\) at 0x[0-9a-f]+ in 1 pass\(es\), random seed 0x2a\.\|\|65536,)" +
					  w + "," + ws + R"(,0x[0-9a-f]+,1,0x2a)")
			  .size(),
		  1u)
		<< r.err;
	expect_pattern_reports(lines, words);
	EXPECT_EQ(matching(lines, R"(Diagnostic\.memtest\.2002 .* INFO: Tested 3 pattern\(s\) in 1 pass\(es\): 0 with wrong words\.\|\|3,1,0)")
			  .size(),
		  1u)
		<< r.err;
	EXPECT_TRUE(matching(lines, ".*(ERROR|WARNING|FATAL).*").empty()) << r.err;
}

TEST_F(Memtest, UnderTheSuiteReportsGoToTheQueue)
{
	// The queue is made before the program starts, on the same key file that run passes to it.
	ts::OwnedQueue reports(keyfile.path(), 'A');
	ts::ProcessResult r;
	std::vector<ts::QueueMessage> records =
		diag::collecting(reports, [&] { r = run({"-s", "-v", "-o", "size=64K"}); });
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");

	std::vector<std::string> texts;
	for (const auto &m : records) {
		EXPECT_EQ(m.text.rfind("Diagnostic.memtest.", 0), 0u) << m.text;
		EXPECT_TRUE(m.type == 4 || m.type == 7) << m.type << " " << m.text;
		// The newline has to go before the texts reach expect_pattern_reports: a dot in an
		// ECMAScript expression does not match a newline, so a whole-line match would fail.
		ASSERT_EQ(m.text.back(), '\n') << m.text;
		texts.push_back(m.text.substr(0, m.text.size() - 1));
	}
	// Start, the buffer, three patterns, the summary, the end.
	ASSERT_EQ(records.size(), 7u);
	// Places 0, 1, 5 and 6 are checked here by their prefixes, and expect_pattern_reports finds
	// the three pattern lines, which leaves them places 2 to 4.
	EXPECT_EQ(texts.front().rfind("Diagnostic.memtest.libtest.301 ", 0), 0u) << texts.front();
	EXPECT_EQ(texts[1].rfind("Diagnostic.memtest.2000 ", 0), 0u) << texts[1];
	expect_pattern_reports(texts, 65536 / sizeof(uintptr_t));
	EXPECT_EQ(texts[5].rfind("Diagnostic.memtest.2002 ", 0), 0u) << texts[5];
	EXPECT_EQ(texts.back().rfind("Diagnostic.memtest.libtest.315 ", 0), 0u) << texts.back();
}

TEST_F(Memtest, InjectedBitFlipNamesTheBadWord)
{
	// Offset 4100 is not a multiple of 8, so on a 64-bit build the test also shows that the report
	// names the start of the word and not the flipped byte.
	ts::ProcessResult r = run({"-o", "size=64K,seed=7,inject=flip:4100"});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 93) << r.err;
	std::vector<std::string> lines = lines_of(r.err);

	std::vector<std::string> m;
	std::vector<std::string> start = matching(lines, R"(Diagnostic\.memtest\.2000 .*)");
	ASSERT_EQ(start.size(), 1u) << r.err;
	// The buffer's address is known only from the start report, so it is read from there and the
	// bad address is worked out from it.
	ASSERT_TRUE(diag::search(start[0], R"( at (0x[0-9a-f]+) in )", &m)) << start[0];
	uint64_t base = std::stoull(m[1], nullptr, 16);
	// The flipped byte lies in the word that begins at the offset rounded
	// down to a whole word.
	uint64_t word_offset = 4100 - 4100 % sizeof(uintptr_t);

	std::vector<std::string> errors = matching(lines, ".* ERROR: .*");
	// The flip must show up in every pattern, hence one error for each of the three.
	ASSERT_EQ(errors.size(), 3u) << r.err;
	// The groups are 1 the pattern, 2 the bad address, 3 its offset, 4 the expected word and 5 the
	// found word. A capturing group added before any of them would shift the indexes used in the
	// loop.
	const std::string form = std::string(R"(Diagnostic\.memtest\.9999 )") + kStamp +
			      R"( memtest)" + kBound + R"( mem ERROR: Pattern ([a-z-]+), pass 1 of 1: 1 word\(s\) wrong;)"
			      R"( first bad address (0x[0-9a-f]+) \(offset (\d+)\): expected (0x[0-9a-f]+), found (0x[0-9a-f]+)\.)"
			      R"( ->Probable Cause\(s\): \(1\)faulty memory module \(DIMM\) holding the address \(2\)[^(]+ \(3\)[^(]+)"
			      R"( =>Recommended Action\(s\): \(1\)run memtest again to confirm the fault \(2\)[^(]+)"
			      R"( \(3\)replace the memory module that holds the address)";
	for (size_t i = 0; i < errors.size(); i++) {
		SCOPED_TRACE(errors[i]);
		ASSERT_TRUE(diag::match(errors[i], form, &m));
		EXPECT_EQ(m[1], kPatterns[i]);
		EXPECT_EQ(std::stoull(m[2], nullptr, 16), base + word_offset);
		EXPECT_EQ(std::stoull(m[3]), word_offset);
		uint64_t expected = std::stoull(m[4], nullptr, 16), found = std::stoull(m[5], nullptr, 16);
		// The exclusive or keeps just the bits that differ, so a count of 1 proves a single
		// flipped bit: 0x10 against 0x11 leaves 0x01.
		EXPECT_EQ(__builtin_popcountll(expected ^ found), 1);
	}
	EXPECT_EQ(matching(lines, R"(Diagnostic\.memtest\.2002 .*: 3 with wrong words\..*)").size(), 1u) << r.err;
}

struct BadItem {
	std::string items;
	std::string report;	// what the program's own report says about it
	bool invalid_argument;	// the library's own refusal follows
};

void PrintTo(const BadItem &c, std::ostream *os)
{
	*os << c.items;
}

// Takes run and the key file from Memtest and adds the parameter, so these cases start the program
// just as the plain tests do.
class MemtestBadItem : public Memtest, public ::testing::WithParamInterface<BadItem> {};

TEST_P(MemtestBadItem, IsRefusedWithAClearReport)
{
	ts::ProcessResult r = run({"-o", GetParam().items});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 96) << r.err;
	EXPECT_NE(r.err.find(GetParam().report), std::string::npos) << r.err;
	// Comparing two booleans checks both directions: the library's line must be there when the
	// case says so and absent when it does not.
	EXPECT_EQ(r.err.find(" mem FATAL: \"Invalid command argument.\"\n") != std::string::npos,
		  GetParam().invalid_argument)
		<< r.err;
	// Report 2000 announces the buffer, so its absence shows that the item was refused before
	// testing began.
	EXPECT_EQ(r.err.find("Diagnostic.memtest.2000"), std::string::npos) << "the test ran: " << r.err;
}

const std::string kWord = std::to_string(sizeof(uintptr_t));
// Opens with the quote that closes the item, so "size=0 followed by this reads as one sentence. It
// is built from kWord, which must stay defined above it, since these strings are initialized in
// order.
const std::string kSizeRule = "\": the buffer size is a whole number of " + kWord + "-byte words from " + kWord +
			      " bytes to 1G";
// One and a half words, 12 bytes for 8-byte words: above the minimum but not a whole number of
// words.
const std::string kWordAndAHalf = std::to_string(sizeof(uintptr_t) * 3 / 2);
// One word past the limit, 1073741832 for 8-byte words: a whole number of words, so only the upper
// bound can refuse it.
const std::string kOneGiBAndAWord = std::to_string((1ull << 30) + sizeof(uintptr_t));

// The sizes probe each edge of the rule: zero, one byte under a word, a broken multiple, and just
// over 1G. In the last case 4K is 4096 bytes with offsets 0 to 4095, so offset 4096 is the first
// one outside; both items are well formed on their own, and the library's refusal is not expected.
INSTANTIATE_TEST_SUITE_P(
	Items, MemtestBadItem,
	::testing::Values(
		BadItem{"colour=red", "ERROR: Unknown -o item \"colour=red\"", true},
		BadItem{"size=0", "ERROR: Refused -o item \"size=0" + kSizeRule, true},
		BadItem{"size=" + std::to_string(sizeof(uintptr_t) - 1),
			"ERROR: Refused -o item \"size=" + std::to_string(sizeof(uintptr_t) - 1) + kSizeRule, true},
		BadItem{"size=" + kWordAndAHalf, "ERROR: Refused -o item \"size=" + kWordAndAHalf + kSizeRule, true},
		BadItem{"size=" + kOneGiBAndAWord, "ERROR: Refused -o item \"size=" + kOneGiBAndAWord + kSizeRule, true},
		BadItem{"size=1025M", "ERROR: Refused -o item \"size=1025M" + kSizeRule, true},
		BadItem{"size=2G", "ERROR: Refused -o item \"size=2G" + kSizeRule, true},
		BadItem{"size=4X", "ERROR: Refused -o item \"size=4X" + kSizeRule, true},
		BadItem{"seed=-3", "ERROR: Refused -o item \"seed=-3\"", true},
		BadItem{"inject=flip", "ERROR: Refused -o item \"inject=flip\"", true},
		BadItem{"seed=1,seed=2", "ERROR: Refused -o item \"seed=2\": seed is given more than once.", true},
		BadItem{"size=4K,inject=flip:4096",
			"FATAL: Refused -o item \"inject=flip:4096\": the offset lies outside the 4096-byte buffer.", false}),
	[](const ::testing::TestParamInfo<BadItem> &p) { return ts::test_name(p.param.items); });

TEST_F(Memtest, OneWordIsTheSmallestBuffer)
{
	// The accepted side of the lower bound, whose refused side is the case one byte smaller. Each
	// pattern must then report a single word.
	ts::ProcessResult r = run({"-o", "size=" + kWord});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	expect_pattern_reports(lines_of(r.err), 1);
}

}  // namespace
