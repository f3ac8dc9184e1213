// The bytes of a syslog message from outside text, from the forwarder's own
// source: escaped as the agent's log escapes them (control bytes, DEL, bytes
// that are not UTF-8 and C1 controls as \xHH), in the message and in the
// structured data's values, so that a message is one line of valid UTF-8.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_escape.h"
#include "report_fields.h"
#include "syslog_message.h"

namespace {

struct ByteCase {
	const char *name;
	std::string in;
	std::string out;	// in the message; a value adds its '"', '\' and ']' escapes
};

void PrintTo(const ByteCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::vector<ByteCase> kCases = {
	{"plain", "cpu0 ok", "cpu0 ok"},
	{"control", "a\x01" "b\x1b[2J", "a\\x01b\\x1b[2J"},
	{"line break", "one\ntwo\r", "one\\x0atwo\\x0d"},
	{"DEL", "x\x7fy", "x\\x7fy"},
	{"not UTF-8", "\xff\xfe caf\xe9", "\\xff\\xfe caf\\xe9"},
	{"C1 controls", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x80", "a\\xc2\\x85b\\xc2\\x9bc\\xc2\\x80"},
	{"UTF-8 kept", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\xa5"},
	{"cut sequence", "end\xe2\x82", "end\\xe2\\x82"},
	{"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
	{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
};

const struct syslog_origin kOrigin = {3, "32473", "host1"};
const struct timespec kWhen = {1798000000, 0};

// What the log makes of the same bytes, a line break aside (the log goes on
// to its next line with a mark, a message never does).
std::string as_logged(const std::string &in)
{
	std::vector<char> out(in.size() * 4 + 1);
	size_t n = log_escape(in.data(), in.size(), out.data(), out.size());
	return std::string(out.data(), n);
}

class SyslogText : public testing::TestWithParam<ByteCase> {};

TEST_P(SyslogText, TheMessageIsEscapedAsTheLogIs)
{
	const ByteCase &c = GetParam();
	if (c.in.find('\n') == std::string::npos) {
		EXPECT_EQ(as_logged(c.in), c.out);
	}
	char msg[SYSLOG_MESSAGE_MAX];
	size_t n = syslog_format_agent(msg, sizeof msg, &kOrigin, &kWhen, 42, "", c.in.data(), c.in.size());
	const std::string head = "<29>1 ";
	ASSERT_EQ(std::string(msg, n).rfind(head, 0), 0u) << msg;
	std::string text(msg, n);
	EXPECT_EQ(text.substr(text.find(" diagmond 42 - - ") + 17), c.out);
}

TEST_P(SyslogText, AReportsMessageAndValuesAreEscapedAsTheLogIs)
{
	const ByteCase &c = GetParam();
	// The bytes in the device word (when they hold no blank, which would
	// end it) and in the text.
	bool one_word = c.in.find_first_of(" \n\r") == std::string::npos;
	std::string device = one_word ? "dev" + c.in : "dev";
	std::string line = "Diagnostic.fx.3 12/23/26 21:00:00 fx " + device + " WARNING: <" + c.in + ">";
	struct parsed_report r;
	report_parse(RT_WARNING, line.data(), line.size(), &r);
	struct report_fields f;
	report_fields_of(&r, &f);
	ASSERT_TRUE(f.parsed) << line;
	struct syslog_report sr = {&r, &f, "", 0, ""};
	char msg[SYSLOG_MESSAGE_MAX];
	std::string text(msg, syslog_format_report(msg, sizeof msg, &kOrigin, &kWhen, &sr));
	std::string device_out = one_word ? "dev" + c.out : "dev";
	EXPECT_NE(text.find(" device=\"" + device_out + "\" "), std::string::npos) << text;
	EXPECT_EQ(text.substr(text.find("] ") + 2),
		  "Diagnostic.fx.3 12/23/26 21:00:00 fx " + device_out + " WARNING: <" + c.out + ">");
}

TEST_P(SyslogText, AValueIsEscapedAsTheLogIsWithItsOwnThreeToo)
{
	const ByteCase &c = GetParam();
	std::string in = c.in + "\"]\\";
	char out[512];
	size_t n = syslog_sd_escape(out, sizeof out, in.data(), in.size());
	EXPECT_EQ(std::string(out, n), c.out + "\\\"\\]\\\\");
}

INSTANTIATE_TEST_SUITE_P(Bytes, SyslogText, testing::ValuesIn(kCases),
			 [](const testing::TestParamInfo<ByteCase> &i) {
				 std::string n = i.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

// A sequence that does not fit whole is left out, never cut.
TEST(SyslogTextBounds, ASequenceThatDoesNotFitIsLeftOutWhole)
{
	const std::string in = "ab\xe2\x82\xac";
	char out[5];
	EXPECT_EQ(syslog_sd_escape(out, sizeof out, in.data(), in.size()), 2u);
	EXPECT_STREQ(out, "ab");
	const std::string bad = "a\xff";
	EXPECT_EQ(syslog_sd_escape(out, sizeof out, bad.data(), bad.size()), 1u);
	EXPECT_STREQ(out, "a");
}

}  // namespace
