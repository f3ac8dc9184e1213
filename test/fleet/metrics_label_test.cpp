// A test's name as a kiv.prom label value, over names of every kind of byte:
// the real parser reads every file of them, each name has a series of its
// own, and each label leads back to its name and to no other.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "prom_label.h"

namespace {

struct LabelCase {
	std::string name;
	std::string shown;	// the label value as the parser gives it
};

const std::vector<LabelCase> kCases = {
	{"plain", "plain"},
	{"ff\xffx", "ff\\xffx"},
	{"ff\\xffx", "ff\\x5cxffx"},
	{"c1\xc2\x85x", "c1\\xc2\\x85x"},
	{"nbsp\xc2\xa0x", "nbsp\xc2\xa0x"},		// the first byte pair past the C1 controls
	{"tab\tx", "tab\\x09x"},
	{"nl\nx", "nl\\x0ax"},
	{"cr\rx", "cr\\x0dx"},
	{"esc\x1b[2Jx", "esc\\x1b[2Jx"},
	{"del\x7fx", "del\\x7fx"},
	{"back\\", "back\\x5c"},
	{"\\n", "\\x5cn"},
	{"q\"x", "q\"x"},
	{"\"}", "\"}"},
	{"caf\xc3\xa9", "caf\xc3\xa9"},
	{"euro\xe2\x82\xac", "euro\xe2\x82\xac"},
	{"cut\xe2\x82", "cut\\xe2\\x82"},
	{"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
	{"long\xc0\xaf", "long\\xc0\\xaf"},
	{"big\xf4\x90\x80\x80", "big\\xf4\\x90\\x80\\x80"},
	{"cont\x80", "cont\\x80"},
	{std::string(80, '\xff'), [] {
		 std::string s;
		 for (int i = 0; i < 80; i++)
			 s += "\\xff";
		 return s;
	 }()},
};

std::string put(const std::string &name)
{
	char out[PROM_LABEL_MAX + 1];
	prom_label_put(name.c_str(), out, sizeof out);
	return out;
}

TEST(MetricsLabel, EveryNameParsesAsItsOwnSeriesInItsShownForm)
{
	std::string text = "# HELP kiv_test_runs_total Runs of the test.\n# TYPE kiv_test_runs_total counter\n";
	for (size_t i = 0; i < kCases.size(); i++)
		text += "kiv_test_runs_total{test=\"" + put(kCases[i].name) + "\"} " + std::to_string(i) + "\n";
	ts::TempDir dir;
	std::string error;
	std::map<std::string, double> s = fleet_test::parse_prometheus(dir.write("kiv.prom", text), &error);
	ASSERT_EQ(error, "") << text;
	EXPECT_EQ(s.size(), kCases.size()) << text;
	for (size_t i = 0; i < kCases.size(); i++) {
		std::string key = "kiv_test_runs_total{test=\"" + kCases[i].shown + "\"}";
		ASSERT_EQ(s.count(key), 1u) << key << "\n" << text;
		EXPECT_EQ(s[key], (double)i) << key;
	}
}

TEST(MetricsLabel, ALabelLeadsBackToItsName)
{
	for (const LabelCase &c : kCases) {
		std::string label = put(c.name);
		char name[REPORT_NAME_MAX + 1];
		ASSERT_TRUE(prom_label_take(label.data(), label.data() + label.size(), name, sizeof name)) << label;
		EXPECT_EQ(std::string(name), c.name) << label;
	}
}

// Only the one form a name is written in leads back to it.
TEST(MetricsLabel, NoOtherFormLeadsToAName)
{
	const std::vector<std::string> others = {
		"",
		"ff\\\\xFFx",		// upper-case digits
		"\\\\x41",		// a byte that shows as it is
		"\\\\x5",		// cut short
		"\\\\xzz",
		"\\\\",			// a backslash alone
		"a\\nb",		// the parser's line break escape
		"q\"x",			// a quote not escaped
		"tab\tx",		// a control as it is
		"ff\xffx",		// not UTF-8
		"c1\xc2\x85x",
		"nul\\\\x00x",
		std::string(81, 'n'),	// longer than a name
	};
	for (const std::string &o : others) {
		char name[REPORT_NAME_MAX + 1];
		EXPECT_FALSE(prom_label_take(o.data(), o.data() + o.size(), name, sizeof name)) << o;
	}
}

TEST(MetricsLabel, AnEscapeThatDoesNotFitIsLeftOut)
{
	char out[8];
	EXPECT_EQ(prom_label_put("ab\xff\xff", out, sizeof out), 7u);
	EXPECT_STREQ(out, "ab\\\\xff");
	EXPECT_EQ(prom_label_put("abcdef\"", out, sizeof out), 6u);
	EXPECT_STREQ(out, "abcdef");
}

}  // namespace
