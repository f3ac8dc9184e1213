// diagmond in the foreground on a temporary suite and key file, through its
// queues: the replies to commands and malformed requests, report records in
// its log, and the signals that stop it (draining its reports) or have it
// reopen its log.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "diagmond_helpers.h"
#include "test_support.h"

namespace agent_test {
namespace {

// Sends real requests, records and signals to an agent that each test starts for itself, and
// judges the result by what can be seen from outside: the reply, the log, the queues and the exit
// status. Commands go out one at a time, each answered before the next, so an empty command queue
// afterwards shows that no stray reply was sent. Report records get no answer; their tests wait
// for a later line in the log, or for the agent's exit, before they look at the rest.
TEST(DiagmondCommands, EachCommandGetsItsReply)
{
	Suite suite(kTestPrograms);
	// The comment line and the trailing comment must not count as tests: three lines give "loaded
	// 2 tests".
	suite.option_file("good.tvopt", "# two tests\nreporter 0\nlimit=30 reporter 1   # fails\n");
	suite.option_file("slash.tvopt", "sub/reporter 0\n");
	suite.option_file("badlimit.tvopt", "reporter 0\nlimit=0 reporter 0\n");
	std::string absolute = suite.dir.write("elsewhere/abs.tvopt", "reporter 0\n");
	suite.option_file("w1.tvopt", "limit=5 nosuch -x\n");
	std::string outside = suite.dir.write("elsewhere/w1.tvopt", "nosuch -x\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	struct Case {
		std::string command;
		std::string prefix;	// the reply begins with it
		std::string part;	// and holds this
	};
	// One agent takes these in order, so each row depends on the state left by the ones before it.
	// The second "start" fails only because the refused slash.tvopt dropped the test loaded from
	// abs.tvopt.
	const Case cases[] = {
		{"status /", "idle", "no run yet"},
		{"start", "ERROR nothing loaded", ""},
		{"load missing.tvopt", "ERROR", "missing.tvopt: No such file or directory"},
		{"load slash.tvopt", "ERROR", "line 1: program name with '/' refused"},
		{"load badlimit.tvopt", "ERROR", "line 2: bad time limit"},
		{"load w1.tvopt", "ERROR", "w1.tvopt line 1: no such program nosuch in "},
		// A file outside the suite's folders has only its line named.
		{"load " + outside, "ERROR", outside + " line 1: no such program in "},
		{"load good.tvopt", "OK loaded 2 tests from good.tvopt", ""},
		{"load " + absolute, "OK loaded 1 tests from " + absolute, ""},
		// A refused file leaves nothing loaded.
		{"load slash.tvopt", "ERROR", "'/'"},
		{"start", "ERROR nothing loaded", ""},
		{"load", "ERROR", "option file"},
		{"reset", "OK run cleared", ""},
		{"status", "idle", "run cleared"},
		{"frob x", "ERROR unknown command: frob x", ""},
		{"", "ERROR unknown command: ", ""},
		{"reset now", "ERROR unknown command: reset now", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		std::string reply = agent.command(c.command);
		EXPECT_EQ(reply.compare(0, c.prefix.size(), c.prefix), 0) << reply;
		// An empty part is found in any string, so rows without one check the prefix alone.
		EXPECT_NE(reply.find(c.part), std::string::npos) << reply;
	}
	// One reply for each request, none left over.
	EXPECT_EQ(queue_messages(agent.command_queue()), 0);
	EXPECT_TRUE(suite.log_has("loaded good.tvopt (2 tests)"));
}

TEST(DiagmondCommands, MalformedRequestsGetOneErrorEach)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	struct Case {
		const char *what;
		std::string bytes;
		std::string reply;
	};
	// The sizes lie around the limit: 1032 bytes pass when terminated ("status /" is 8, plus 1024
	// zeros) and everything after the first zero is ignored, while 1501 bytes are too long even
	// with a terminator.
	const Case cases[] = {
		{"longer than a request", std::string(1500, 's') + std::string(1, '\0'), "ERROR request too long"},
		{"beyond the receive buffer", std::string(4000, 's'), "ERROR request too long"},
		{"full size, no terminator", std::string(1032, 's'), "ERROR request not terminated"},
		{"empty", "", "ERROR request not terminated"},
		{"full size, terminated", std::string("status /") + std::string(1024, '\0'), "idle: no run yet"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		agent.send_raw(c.bytes);
		// The substitute text tells a reply that never came from one that is empty.
		EXPECT_EQ(agent.reply().value_or("(no reply)"), c.reply);
		// The next request is still served, and no second reply came.
		EXPECT_EQ(agent.command("status /"), "idle: no run yet");
		EXPECT_EQ(queue_messages(agent.command_queue()), 0);
	}
}

TEST(DiagmondReports, RecordsLandWholeAndInOrderBadOnesDiscarded)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	// The prefix is 19 characters, so this line has 1119 and is refused; max_line has 18 + 1082 =
	// 1100, the longest that must still land whole.
	std::string long_line = "Diagnostic.fx.long " + std::string(1100, 'x');
	std::string max_line = "Diagnostic.fx.max " + std::string(1100 - 18, 'm');
	agent.report(4, "Diagnostic.fx.1 first");
	agent.report(12, "Diagnostic.fx.bad type twelve");
	agent.report(2, "Diagnostic.fx.2 second\n");
	agent.report(4, "");
	agent.report(4, long_line);
	agent.report(1, max_line);
	// The explicit length keeps the leading zero byte; without it the string would be empty and
	// repeat the case above.
	agent.report(7, std::string("\0hidden", 7));
	agent.report(11, "Diagnostic.fx.3 third");
	// Records are handled in order, so once the last one is in the log the earlier ones have been
	// dealt with too.
	ASSERT_TRUE(suite.log_has("Diagnostic.fx.3 third"));

	std::vector<std::string> lines = log_lines(suite);
	int first = line_with(lines, "Diagnostic.fx.1");
	ASSERT_GE(first, 0);
	EXPECT_EQ(lines[first], "Diagnostic.fx.1 first");
	int second = line_with(lines, "Diagnostic.fx.2", first);
	ASSERT_GT(second, first);
	EXPECT_EQ(lines[second], "Diagnostic.fx.2 second");
	int max = line_with(lines, "Diagnostic.fx.max", second);
	ASSERT_GT(max, second);
	EXPECT_EQ(lines[max], max_line);
	int third = line_with(lines, "Diagnostic.fx.3", max);
	ASSERT_GT(third, max);
	EXPECT_EQ(lines[third], "Diagnostic.fx.3 third");

	std::string log = suite.log();
	EXPECT_EQ(log.find("bad type twelve"), std::string::npos);
	EXPECT_EQ(log.find("Diagnostic.fx.long"), std::string::npos);
	EXPECT_EQ(log.find("hidden"), std::string::npos);
	int discarded = 0;
	for (const std::string &l : lines)
		if (l.rfind("diagmond: ", 0) == 0 && l.find("discarded report record") != std::string::npos)
			discarded++;
	// The four are type 12, the empty text, the 1119-character line and the text that starts with
	// a zero byte.
	EXPECT_EQ(discarded, 4);
}

TEST(DiagmondStop, SigtermDrainsReportsAndRemovesItsObjects)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// Taken now because the key file goes with the agent, and without it the queues can be checked
	// only by id.
	int command = agent.command_queue(), report = agent.report_queue();

	const int kRecords = 12;
	for (int i = 0; i < kRecords; i++)
		agent.report(4, "Diagnostic.fx.drain " + std::to_string(i));
	// Nothing waits for the records to reach the log first, so those still queued must be written
	// during the stop.
	ts::ProcessResult r = agent.stop(SIGTERM);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);

	std::vector<std::string> lines = log_lines(suite);
	int at = line_with(lines, "stopping (signal SIGTERM)");
	EXPECT_GE(at, 0);
	int previous = -1;
	for (int i = 0; i < kRecords; i++) {
		int found = line_with(lines, "Diagnostic.fx.drain " + std::to_string(i));
		EXPECT_GT(found, previous) << "record " << i;
		previous = found;
	}
	EXPECT_FALSE(queue_exists(command));
	EXPECT_FALSE(queue_exists(report));
	EXPECT_FALSE(file_exists(suite.pidfile));
	EXPECT_NE(line_with(lines, "agent stopped"), -1);
}

TEST(DiagmondStop, SighupReopensTheLog)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(rename(suite.logfile.c_str(), (suite.logfile + ".1").c_str()), 0);
	ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
	// The old name is free after the rename, so finding this line there proves that a new file was
	// made. Waiting for it also puts the next record after the reopening.
	ASSERT_TRUE(suite.log_has("log reopened (signal SIGHUP)"));
	agent.report(4, "Diagnostic.fx.after rotation");
	EXPECT_TRUE(suite.log_has("Diagnostic.fx.after rotation"));
	EXPECT_EQ(ts::read_file(suite.logfile + ".1").find("Diagnostic.fx.after"), std::string::npos);
	EXPECT_EQ(agent.command("status /"), "idle: no run yet");
}

}  // namespace
}  // namespace agent_test
