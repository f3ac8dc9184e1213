// The report reader's drain: what the queue holds when the reader wakes goes
// to the log whole and in order, the agent's own lines among them in their
// places, and a status reply that follows a sync finds every line written.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "test_support.h"

namespace agent_test {
namespace {

// What follows a line break inside a record in the log.
#define LOG_CONTINUATION_TEXT "  | "

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
		lines.push_back(text.substr(at, end - at));
	return lines;
}

TEST(ReportDrain, AFullQueueReachesTheLogWholeAndInOrder)
{
	Suite suite({"diagmond"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// Stopped, the agent reads nothing: the records wait on the queue and
	// the reader finds them all in one drain when it goes on.
	ASSERT_EQ(kill(agent.pid(), SIGSTOP), 0);
	constexpr int kRecords = 90;
	std::vector<std::string> expected;
	for (int i = 0; i < kRecords; i++) {
		if (i == 40) {
			agent.report(99, "not a report");	// the agent's own line, in its place
			expected.push_back("discarded report record: type 99 is not a report type, 12 bytes");
		}
		std::string line = "Diagnostic.drain." + std::to_string(i) + " line " + std::to_string(i);
		agent.report(i % 2 ? 4 : 7, i % 3 ? line + "\n" : line);	// with and without a newline
		expected.push_back(line);
	}
	ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
	ASSERT_TRUE(suite.log_has("Diagnostic.drain.89 line 89\n"));

	std::vector<std::string> logged;
	for (const std::string &l : lines_of(suite.log())) {
		if (l.rfind("Diagnostic.drain.", 0) == 0)
			logged.push_back(l);
		else if (l.find("discarded report record") != std::string::npos)
			logged.push_back(l.substr(l.find("discarded")));
	}
	EXPECT_EQ(logged, expected);
}

TEST(ReportDrain, EveryLineIsWrittenBeforeTheReaderWaits)
{
	Suite suite({"diagmond"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// One record at a time, each seen in the log before the next: a line
	// kept back until more arrive would never show.
	for (int i = 0; i < 5; i++) {
		std::string line = "Diagnostic.alone." + std::to_string(i) + " only line";
		agent.report(4, line);
		EXPECT_TRUE(suite.log_has(line + "\n", 1, 5s)) << line;
	}
}

// Lines are looked at several bytes at a time for bytes to escape: a control
// byte, a DEL, a byte that is not UTF-8 or a C1 control in UTF-8 is escaped
// wherever it stands in a long line, next to other such bytes or not; UTF-8
// text and a line with nothing to escape are logged as they came.
TEST(ReportDrain, ABytePlacedAnywhereInALineIsEscapedInTheLog)
{
	const struct {
		std::string bytes, logged;
	} cases[] = {{"\x01", "\\x01"},
		     {"\x1f", "\\x1f"},
		     {"\x7f", "\\x7f"},
		     {"\xff\x7f", "\\xff\\x7f"},
		     {"\x9f\x1b", "\\x9f\\x1b"},
		     {"\xff", "\\xff"},
		     {"\x9f", "\\x9f"},
		     {"caf\xe9", "caf\\xe9"},
		     {"\xc2\x9b", "\\xc2\\x9b"},
		     {"\xe2\x82", "\\xe2\\x82"},
		     {"\xc0\xaf", "\\xc0\\xaf"},
		     {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
		     {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
		     {" ", " "},
		     {"\n", "\n" LOG_CONTINUATION_TEXT}};
	const std::string plain = "Diagnostic.esc.1 abcdefghijklmnop";
	Suite suite({"diagmond"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	std::vector<std::string> expected;
	int n = 0;
	for (const auto &c : cases)
		for (size_t at = 17; at <= plain.size(); at++) {
			std::string tail = " #" + std::to_string(n++);
			agent.report(4, plain.substr(0, at) + c.bytes + plain.substr(at) + tail);
			expected.push_back(plain.substr(0, at) + c.logged + plain.substr(at) + tail + "\n");
		}
	ASSERT_TRUE(suite.log_has(" #" + std::to_string(n - 1) + "\n")) << suite.log();
	std::string log = suite.log();
	for (const std::string &line : expected)
		EXPECT_NE(log.find(line), std::string::npos) << "not in the log: " << line;
}

}  // namespace
}  // namespace agent_test
