// The results stream's own text: numbers, strings as valid UTF-8, time
// stamps, and lines gathered and written out in order.
#include <fcntl.h>
#include <limits.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "json_text.h"
#include "ocp_stream.h"
#include "test_support.h"

namespace {

// Takes exactly j.len bytes from the buffer, so the comparison does not depend on a terminating
// zero and would show a stray byte counted in the length.
std::string json_of(long value)
{
	char buf[64];
	struct json_text j;
	json_init(&j, buf, sizeof buf);
	json_long(&j, value);
	return std::string(buf, j.len);
}

TEST(OcpText, NumbersAsDecimalText)
{
	// The values sit where the digit count changes (7, 10, 99, 100) and at both ends of a 64-bit
	// long. LONG_MIN is the hard one: its magnitude is one more than LONG_MAX, so it cannot be
	// negated as a long.
	const struct {
		long value;
		const char *text;
	} cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {-15, "-15"}, {99, "99"}, {100, "100"}, {-100, "-100"},
		     {1234567890, "1234567890"},
		     {LONG_MAX, "9223372036854775807"}, {LONG_MIN, "-9223372036854775808"}};
	for (const auto &c : cases)
		EXPECT_EQ(json_of(c.value), c.text);
}

TEST(OcpText, StringsAreValidUtf8WithEveryOtherByteAsLatin1)
{
	// 0xC3 opens a two-byte sequence, but "(" is no continuation byte, so 0xC3 alone becomes
	// U+00C3 (C3 83) and "(" stays. ED A0 80 would decode to U+D800, so its three bytes are
	// converted one by one: C3 AD, C2 A0, C2 80.
	const struct {
		std::string in, out;
	} cases[] = {
		{"plain", "\"plain\""},
		{"a\"b\\c", "\"a\\\"b\\\\c\""},
		{"tab\there\nnul\x01", "\"tab\\there\\nnul\\u0001\""},
		{"caf\xc3\xa9", "\"caf\xc3\xa9\""},		// well formed: kept
		{"caf\xe9", "\"caf\xc3\xa9\""},			// Latin-1 byte
		{"\xc3(", "\"\xc3\x83(\""},			// cut sequence
		{"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""},	// a surrogate is no character
	};
	for (const auto &c : cases) {
		char buf[128];
		struct json_text j;
		json_init(&j, buf, sizeof buf);
		json_str(&j, c.in.data(), c.in.size());
		EXPECT_FALSE(j.full);
		EXPECT_EQ(std::string(buf, j.len), c.out);
	}
}

// Long plain runs are looked at several bytes at a time: a byte that needs
// care is found wherever it stands in such a run.
TEST(OcpText, ABytePlacedAnywhereInALongTextIsEscapedOnce)
{
	// 0x1f is the last control byte that needs an escape; space and 0x7f lie outside that range
	// and must pass unchanged.
	const struct {
		char byte;
		std::string out;
	} cases[] = {{'"', "\\\""},   {'\\', "\\\\"},  {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
		     {'\n', "\\n"},     {'\x7f', "\x7f"},  {' ', " "},          {'\xe9', "\xc3\xa9"}};
	// With 23 letters the byte takes 24 places, from before the first letter to after the last, so
	// it meets every offset within an eight-byte group.
	const std::string plain = "abcdefghijklmnopqrstuvw";
	for (const auto &c : cases)
		for (size_t at = 0; at <= plain.size(); at++) {
			std::string in = plain.substr(0, at) + c.byte + plain.substr(at);
			char buf[128];
			struct json_text j;
			json_init(&j, buf, sizeof buf);
			json_str(&j, in.data(), in.size());
			EXPECT_EQ(std::string(buf, j.len), "\"" + plain.substr(0, at) + c.out + plain.substr(at) + "\"")
				<< "byte " << (int)(unsigned char)c.byte << " at " << at;
		}
}

TEST(OcpText, StampsAreRfc3339UtcWithMicrosecondsAndReadBack)
{
	// The 7 must come out as 000007: without the zero padding it would read back as 700000
	// microseconds.
	const struct {
		time_t sec;
		long usec;
		const char *text;
	} cases[] = {{0, 0, "1970-01-01T00:00:00.000000Z"},
		     {1798059425, 7, "2026-12-23T20:57:05.000007Z"},
		     {1798059425, 999999, "2026-12-23T20:57:05.999999Z"}};
	for (const auto &c : cases) {
		struct timeval tv = {c.sec, c.usec};
		char buf[OCP_STAMP_SIZE];
		ocp_stamp(&tv, buf, sizeof buf);
		EXPECT_STREQ(buf, c.text);
		struct timeval back = {};
		ASSERT_TRUE(ocp_parse_stamp(buf, &back)) << buf;
		EXPECT_EQ(back.tv_sec, c.sec);
		EXPECT_EQ(back.tv_usec, c.usec);
	}
	// A stamp has 27 characters, so ten bytes cannot hold it. The buffer starts as "x" to prove
	// that the empty result was written by the call.
	char small[10] = "x";
	struct timeval tv = {0, 0};
	ocp_stamp(&tv, small, sizeof small);
	EXPECT_STREQ(small, "");
	struct timeval ignored;
	// Refused for its two fraction digits; the next text has a space for the T and no fraction.
	EXPECT_FALSE(ocp_parse_stamp("2026-12-23T20:57:05.12Z", &ignored));
	EXPECT_FALSE(ocp_parse_stamp("2026-12-23 21:37:05Z", &ignored));
}

TEST(OcpStream, GatheredLinesGoOutInOrderBeforeTheNextWrittenOne)
{
	ts::TempDir dir;
	int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(dirfd, -1);
	static struct ocp_stream s;
	char err[256];
	ASSERT_EQ(ocp_create(&s, dirfd, "r.jsonl", err, sizeof err), 0) << err;
	std::string path = dir.file("r.jsonl");
	ASSERT_EQ(ocp_append(&s, "\"a\":1", err, sizeof err), 0) << err;
	ASSERT_EQ(ocp_append(&s, "\"b\":2", err, sizeof err), 0) << err;
	// Gathered: not yet in the file.
	EXPECT_EQ(ts::read_file(path).find("\"a\":1"), std::string::npos);
	ASSERT_EQ(ocp_write(&s, "\"c\":3", err, sizeof err), 0) << err;
	std::string text = ts::read_file(path);
	// Numbering starts at 0 with a line already written for the new stream, so the first gathered
	// line is 1.
	size_t a = text.find("{\"sequenceNumber\":1,"), b = text.find("{\"sequenceNumber\":2,"),
	       c = text.find("{\"sequenceNumber\":3,");
	ASSERT_NE(a, std::string::npos) << text;
	EXPECT_LT(a, b);
	// A missing third line would give npos, the largest size_t, and still pass here; the search
	// for "c":3 below catches that.
	EXPECT_LT(b, c);
	EXPECT_NE(text.find(",\"a\":1}\n{"), std::string::npos) << text;
	EXPECT_NE(text.find(",\"c\":3}\n"), std::string::npos) << text;

	// More than a buffer's worth: every line arrives, in order.
	std::string body = "\"x\":\"" + std::string(1000, 'y') + "\"";
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(ocp_append(&s, body.c_str(), err, sizeof err), 0) << err;
	// Lines may still be gathered at this point, so the file is read only after the close has
	// written them out.
	ocp_close(&s);
	text = ts::read_file(path);
	EXPECT_NE(text.find("{\"sequenceNumber\":203,"), std::string::npos);
	EXPECT_EQ(text.find("{\"sequenceNumber\":204,"), std::string::npos);
	int lines = 0;
	for (char ch : text)
		lines += ch == '\n';
	EXPECT_EQ(lines, 204);
	close(dirfd);
}

}  // namespace
