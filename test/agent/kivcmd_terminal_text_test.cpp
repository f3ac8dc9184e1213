// What kivcmd wait, results and runs print of a stream's text: the names,
// option values and messages come from the tests, and a terminal must not act
// on any of their bytes. Controls, DEL, C1 controls and bytes that are no
// UTF-8 show as \xHH, as in the agent's log; --json stays the stream itself.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

// The first byte of text that a terminal may act on, as "offset N: byte 0xHH
// (why)"; "" when there is none. A line break is the only control allowed.
// UTF-8 is decoded here on its own, not with the code under test.
std::string terminal_fault(const std::string &text)
{
	const unsigned char *p = (const unsigned char *)text.data();
	const size_t n = text.size();
	auto fault = [&](size_t at, const char *why) {
		char buf[96];
		snprintf(buf, sizeof buf, "offset %zu: byte 0x%02x (%s)", at, p[at], why);
		return std::string(buf);
	};
	for (size_t i = 0; i < n;) {
		unsigned c = p[i];
		if (c < 0x80) {
			if ((c < 0x20 && c != '\n') || c == 0x7f)
				return fault(i, "control");
			i++;
			continue;
		}
		size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
		if (len == 0 || i + len > n)
			return fault(i, "no UTF-8");
		unsigned cp = c & (0x7f >> len);
		for (size_t k = 1; k < len; k++) {
			if ((p[i + k] & 0xc0) != 0x80)
				return fault(i, "no UTF-8");
			cp = (cp << 6) | (p[i + k] & 0x3f);
		}
		static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return fault(i, "no UTF-8");
		if (cp <= 0x9f)
			return fault(i, "C1 control");
		i += len;
	}
	return "";
}

TEST(TerminalFault, FindsWhatATerminalActsOn)
{
	// The checker itself, so that a clean result below means something.
	const struct {
		std::string text;
		bool clean;
	} cases[] = {
		{"plain\nPr\xc3\xbc" "fung \xe2\x9c\x93\n", true}, {"a\x1b[2J", false}, {"tab\t", false},
		{"cr\r", false},	{"del\x7f", false},		{"c1 \xc2\x85", false},
		{"stray \xff", false},	{"overlong \xc0\xaf", false},	{"surrogate \xed\xa0\x80", false},
		{"cut \xe2\x82", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(terminal_fault(c.text).empty(), c.clean) << c.text;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// One text of a stream, as it stands inside a JSON string there (raw bytes
// that are no UTF-8 too, as a damaged or forged stream may hold them), and
// as kivcmd shows it: in the test and how-it-ended columns, and in the first
// error, which is kept to one line with blanks.
struct Hostile {
	const char *name;
	std::string json, shown, shown_as_error;
};

const Hostile kHostile[] = {
	{"EscapeSequence", "e\\u001b[31mx", "e\\x1b[31mx", "e\\x1b[31mx"},
	// An option value as the agent writes it: the byte 0xff as U+00FF.
	{"OptionValue", "bad=\\u001b[2J\\u0001\\u00ff\xc2\x85z", "bad=\\x1b[2J\\x01\xc3\xbf\\xc2\\x85z",
	 "bad=\\x1b[2J\\x01\xc3\xbf\\xc2\\x85z"},
	{"NoUtf8", "a\xff\xfe b\xc0\xaf c\xed\xa0\x80 d\xe2\x82", "a\\xff\\xfe b\\xc0\\xaf c\\xed\\xa0\\x80 d\\xe2\\x82",
	 "a\\xff\\xfe b\\xc0\\xaf c\\xed\\xa0\\x80 d\\xe2\\x82"},
	{"LoneSurrogate", "s\\ud800t", "s\\xed\\xa0\\x80t", "s\\xed\\xa0\\x80t"},
	{"C1AndDel", "\xc2\x9b" "2J \\u007f \\u0085", "\\xc2\\x9b2J \\x7f \\xc2\\x85", "\\xc2\\x9b2J \\x7f \\xc2\\x85"},
	{"LineBreaks", "x\\ty\\rz\\nw", "x\\x09y\\x0dz\\x0aw", "x\\x09y z w"},
	{"PlainUtf8", "Pr\xc3\xbc" "fung \xe2\x9c\x93", "Pr\xc3\xbc" "fung \xe2\x9c\x93", "Pr\xc3\xbc" "fung \xe2\x9c\x93"},
};

const char kRunName[] = "case\\u001b]0;owned\\u0007.tvopt";
const char kRunNameShown[] = "case\\x1b]0;owned\\x07.tvopt";

// A whole run's stream: one failed step per hostile text, its name, how it
// ended and its failure message that text, its id the step's number and a
// bell; step i from second 10 i to 10 i plus 1.
std::string hostile_stream(const std::string &run)
{
	std::string s;
	int seq = 0;
	auto line = [&](int second, const std::string &body) {
		char stamp[40];
		snprintf(stamp, sizeof stamp, "2027-01-02T10:%02d:%02d.500000Z", second / 60, second % 60);
		s += "{\"sequenceNumber\":" + std::to_string(seq++) + ",\"timestamp\":\"" + stamp + "\"," + body + "}\n";
	};
	const int count = (int)(sizeof kHostile / sizeof kHostile[0]);
	line(0, "\"schemaVersion\":{\"major\":2,\"minor\":0}");
	line(0, std::string("\"testRunArtifact\":{\"testRunStart\":{\"name\":\"") + kRunName +
			"\",\"version\":\"1.0\",\"commandLine\":\"load x\",\"parameters\":{\"testCount\":" +
			std::to_string(count) + "},\"dutInfo\":{\"dutInfoId\":\"vm\"},\"metadata\":{\"runId\":\"" + run +
			"\"}}}");
	for (int i = 0; i < count; i++) {
		const std::string id = std::to_string(i + 1) + "\\u0007", text = kHostile[i].json;
		const std::string step = "\"testStepArtifact\":{\"testStepId\":\"" + id + "\",";
		line(10 * i, step + "\"testStepStart\":{\"name\":\"" + text + "\"}}");
		line(10 * i, step + "\"diagnosis\":{\"verdict\":\"v\",\"type\":\"FAIL\",\"message\":\"" + text + "\"}}");
		line(10 * i + 1, step + "\"extension\":{\"name\":\"diagmond.testEnd\",\"content\":{\"how\":\"" + text +
					 "\",\"exitStatus\":1}}}");
		line(10 * i + 1, step + "\"testStepEnd\":{\"status\":\"COMPLETE\"}}");
	}
	line(10 * count, "\"testRunArtifact\":{\"testRunEnd\":{\"status\":\"COMPLETE\",\"result\":\"FAIL\"}}");
	return s;
}

// The widths in bytes of a table's step, test and how-it-ended columns: at
// least 4, 14 and 40, else their widest cell as shown.
struct Widths {
	size_t step = 4, test = 14, how = 40;
};

// A table row as results prints it: step, test, how it ended, duration,
// errors, first error; the columns padded to their widths in bytes.
std::string row(const Widths &w, const std::string &step, const std::string &test, const std::string &how,
		const std::string &error)
{
	auto pad = [](std::string text, size_t width) {
		if (text.size() < width)
			text.append(width - text.size(), ' ');
		return text;
	};
	return "  " + pad(step, w.step) + " " + pad(test, w.test) + " " + pad(how, w.how) + "     1.0 s      1  " +
	       error;
}

TEST(TextFromAStream, IsShownEscapedInTheTableTheSummaryAndTheRunList)
{
	Suite suite({"kivcmd"});
	const std::string run = "20270102T100000.500000Z-1", forged = "r\x1b[2J";
	const std::string stream = hostile_stream(run);
	suite.dir.write("logs/results/" + run + ".jsonl", stream);
	// A stream whose file name holds an escape: the newest by its name.
	suite.dir.write("logs/results/" + forged + ".jsonl", stream);

	ts::ProcessResult table = kivcmd(suite, {"results", run});
	EXPECT_EQ(table.exit_code, 0) << table.err;
	EXPECT_EQ(terminal_fault(table.out), "") << table.out;
	std::vector<std::string> lines = lines_of(table.out);
	const size_t count = sizeof kHostile / sizeof kHostile[0];
	ASSERT_EQ(lines.size(), count + 3) << table.out;
	EXPECT_EQ(lines[0], "run " + run + ": " + kRunNameShown);
	// The escaped texts are longer than they were: the columns widen to them.
	Widths w;
	for (size_t i = 0; i < count; i++) {
		w.step = std::max(w.step, std::to_string(i + 1).size() + 4);
		w.test = std::max(w.test, kHostile[i].shown.size());
		w.how = std::max(w.how, kHostile[i].shown.size());
	}
	for (size_t i = 0; i < count; i++) {
		const Hostile &h = kHostile[i];
		EXPECT_EQ(lines[2 + i], row(w, std::to_string(i + 1) + "\\x07", h.shown, h.shown, "v: " + h.shown_as_error))
			<< h.name;
	}
	const std::string summary = "run " + run + " (" + kRunNameShown + "): FAIL; 0 of " + std::to_string(count) +
				    " tests passed, " + std::to_string(count) + " errors, " + std::to_string(10 * count) +
				    ".0 s";
	EXPECT_EQ(lines[count + 2], summary);

	// wait's summary, off a terminal, of the ended run.
	ts::ProcessResult waited = kivcmd(suite, {"wait", run});
	EXPECT_EQ(waited.exit_code, 1) << waited.err;
	EXPECT_EQ(waited.out, summary + "\n");

	// The newest run and the run list name the forged file escaped.
	ts::ProcessResult newest = kivcmd(suite, {"results"});
	EXPECT_EQ(terminal_fault(newest.out), "") << newest.out;
	EXPECT_EQ(lines_of(newest.out)[0], "run r\\x1b[2J: " + std::string(kRunNameShown)) << newest.out;
	ts::ProcessResult runs = kivcmd(suite, {"runs"});
	EXPECT_EQ(runs.exit_code, 0);
	EXPECT_EQ(runs.out, run + "\n" + "r\\x1b[2J\n");

	// --json is the stream, byte for byte.
	ts::ProcessResult json = kivcmd(suite, {"results", run, "--json"});
	EXPECT_EQ(json.exit_code, 0);
	EXPECT_EQ(json.out, stream);
}

TEST(TextFromAStream, OfARealRunIsShownEscapedOnTheLiveLineAndInTheTable)
{
	// A test program whose name holds an escape, after one whose failure
	// message holds the option value the reviewer found.
	const std::string program = "e\x1b[31mx", shown = "e\\x1b[31mx";
	Suite suite({"diagmond", "kivcmd", "reporter"});
	fs::copy_file(built_program("sleeper"), suite.bin + "/" + program);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	suite.option_file("case.tvopt", "reporter 3 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter unknown_device "
					"ERROR: bad=\x1b[2J\x01\xff\xc2\x85z\n" +
						program + " 60\n");
	ASSERT_EQ(agent.command("load case.tvopt"), "OK loaded 2 tests from case.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 2 tests");
	ASSERT_TRUE(suite.log_has("test " + shown + " started (pid ")) << suite.log();
	std::string run = started_run(suite);

	// script(1) gives kivcmd a terminal. Its own line clearing and the
	// terminal's line ends are taken out; what is left has no control.
	ts::ProgramOptions o;
	o.env = {suite.env()};
	ts::ProcessResult live = ts::run_program(
		{"/usr/bin/script", "-qefc", suite.bin + "/kivcmd wait --timeout 0.5", "/dev/null"}, o);
	EXPECT_EQ(live.exit_code, 3) << live.out << live.err;
	std::string seen = replace_all(replace_all(live.out, "\r\x1b[K", ""), "\r\n", "\n");
	EXPECT_EQ(terminal_fault(seen), "") << seen;
	EXPECT_NE(seen.find("test 2 of 2: " + shown + ", "), std::string::npos) << seen;

	ts::ProcessResult table = kivcmd(suite, {"results", run});
	EXPECT_EQ(table.exit_code, 0) << table.err;
	EXPECT_EQ(terminal_fault(table.out), "") << table.out;
	std::vector<std::string> lines = lines_of(table.out);
	ASSERT_EQ(lines.size(), 5u) << table.out;
	const std::string error = "  Diagnostic.reporter.7: bad=\\x1b[2J\\x01\xc3\xbf\\xc2\\x85z";
	EXPECT_EQ(lines[2].substr(lines[2].size() - error.size()), error) << lines[2];
	EXPECT_EQ(lines[3].rfind("  2    " + shown + "     running ", 0), 0u) << lines[3];

	// The stream itself stays JSON that the OCP checker takes, with every
	// control written as an escape.
	ts::ProcessResult json = kivcmd(suite, {"results", run, "--json"});
	EXPECT_EQ(json.exit_code, 0);
	EXPECT_NE(json.out.find("\"message\":\"bad=\\u001b[2J\\u0001\xc3\xbf\xc2\x85z\""), std::string::npos) << json.out;
	for (char c : json.out)
		ASSERT_TRUE((unsigned char)c >= 0x20 || c == '\n') << json.out;
	std::string copy = suite.dir.write("copy.jsonl", json.out);
	ts::ProcessResult checked = ts::run_program({OCP_VALIDATE, "--partial", copy});
	EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace agent_test
