// The pure text operations: error texts, test and version numbers, lengths,
// the architecture code table, and the path check on real files.
#include <errno.h>
#include <stdio.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "host_utils.h"
#include "libtest.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct IntCase {
	const char *text;
	int expected;
};

TEST(GetSccsVersion, ReadsTheNumberAfterAnEarlyDot)
{
	const IntCase cases[] = {
		{"unknown_version", 99},
		{".5", 5},
		{"1.23", 23},
		{"1.2.1", 2},
		{"1.", 0},
		{"1.x", 0},
		{"1. 8", 8},
		{"1.-4", -4},
		{"12345.7", 7},	      // '.' at position 5: still looked at
		{"123456.7", 99},     // '.' at position 6: too late
		{"12", 99},	      // the end of the text ends the search
		{"", 99},
		{"1.99999999999", INT_MAX},  // past the int range: held at the largest
		{"1.-99999999999", INT_MIN},
	};
	for (const IntCase &c : cases)
		EXPECT_EQ(get_sccs_version(c.text), c.expected) << "text \"" << c.text << "\"";
	EXPECT_EQ(get_sccs_version(nullptr), 99);
}

TEST(GetVersionId, MakesANumberOfAtLeastThreeDigits)
{
	std::string hundred_digits(100, '7');
	const IntCase cases[] = {
		{"2.0", 200},
		{"3.5.1", 351},
		{"4", 400},
		{"1.0a", 100},
		{"12", 120},
		{"1234", 1234},
		{"1-2", 102},
		{"0.0.1", 1},
		{"abc", 999},
		{".5", 999},
		{"", 999},
		{"2147483647", INT_MAX},
		{"2147483648", INT_MAX},	 // past the int range: held at the largest
		{"1234567890123456789012", INT_MAX},  // more than 19 digits
		{hundred_digits.c_str(), INT_MAX},
	};
	for (const IntCase &c : cases)
		EXPECT_EQ(get_version_id(c.text), c.expected) << "text \"" << c.text << "\"";
	EXPECT_EQ(get_version_id(nullptr), 999);
}

TEST(GetTestId, GivesThePositionInTheList)
{
	char alpha[] = "alpha", beta[] = "beta", gamma[] = "gamma";
	char *list[] = {alpha, beta, gamma, nullptr};
	char *empty[] = {nullptr};
	const IntCase cases[] = {
		{"alpha", 0}, {"beta", 1}, {"gamma", 2}, {"delta", 999}, {"alp", 999}, {"alphabet", 999}, {"", 999},
	};
	for (const IntCase &c : cases)
		EXPECT_EQ(get_test_id(c.text, list), c.expected) << "name \"" << c.text << "\"";
	EXPECT_EQ(get_test_id("alpha", empty), 999);
	EXPECT_EQ(get_test_id("alpha", nullptr), 999);
	EXPECT_EQ(get_test_id(nullptr, list), 999);
}

TEST(Errmsg, GivesTheSystemTextOrTheNumberInHex)
{
	struct {
		int errnum;
		std::string expected;
	} cases[] = {
		{0, strerror(0)},
		{EACCES, strerror(EACCES)},
		{ENOENT, strerror(ENOENT)},
		{-1, "Error: Can not map errnum ffffffff"},
		{-2, "Error: Can not map errnum fffffffe"},
		{INT_MIN, "Error: Can not map errnum 80000000"},
		{4000, "Error: Can not map errnum fa0"},  // no system text
		{INT_MAX, "Error: Can not map errnum 7fffffff"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(std::string(errmsg(c.errnum)), c.expected) << "errnum " << c.errnum;
}

TEST(NStrlen, CountsCharactersAndTakesNull)
{
	EXPECT_EQ(n_strlen(nullptr), 0);
	EXPECT_EQ(n_strlen(""), 0);
	EXPECT_EQ(n_strlen("abc"), 3);
	EXPECT_EQ(n_strlen("a\0b"), 1);
}

TEST(OrvArchCode, MapsTheHostFamily)
{
	const struct {
		unsigned family;
		int expected;
	} cases[] = {
		{0x00, 5}, {0x1f, 5}, {0x20, 5}, {0x21, 2}, {0x2f, 2}, {0x30, 5}, {0x4f, 5}, {0x50, 5},
		{0x5f, 5}, {0x60, 5}, {0x6f, 5}, {0x70, 7}, {0x7f, 7}, {0x80, 5}, {0xff, 5},
	};
	for (const auto &c : cases)
		EXPECT_EQ(orv_arch_code(c.family), c.expected) << "family 0x" << std::hex << c.family;
}

TEST(PathOk, TellsWhetherAPathOpensForReading)
{
	ts::TempDir dir;
	std::string file = dir.write("file", "x");
	std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);

	EXPECT_EQ(path_ok(file.c_str()), 1);
	EXPECT_EQ(path_ok(dir.path().c_str()), 1);
	EXPECT_EQ(path_ok(dir.file("missing").c_str()), 0);
	EXPECT_EQ(path_ok(""), 0);
	EXPECT_EQ(path_ok(nullptr), 0);
	// A FIFO without a writer opens at once instead of waiting for one.
	ts::ProcessResult r = ts::run_in_child([&] { printf("fifo=%d\n", path_ok(fifo.c_str())); }, 5s);
	EXPECT_FALSE(r.timed_out) << "path_ok waited for a writer";
	EXPECT_EQ(r.out, "fifo=1\n");
}

}  // namespace
