// Syslog forwarding against a real rsyslogd that parses RFC 5424 with the
// README's input lines.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using fleet_test::Rsyslog;
using fleet_test::SyslogMessage;
using namespace std::chrono_literals;

// Counts the messages whose text equals msg as a whole; a comparison adds 1 or 0. Equality matters
// where one message can quote another: the line that shows a program's arguments contains the
// report's text but is not the report.
int count_msg(const std::vector<SyslogMessage> &got, const std::string &msg)
{
	int n = 0;
	for (const SyslogMessage &m : got)
		n += m.msg == msg;
	return n;
}

// Wall clock time in seconds, with the fraction. It has to be CLOCK_REALTIME, because the outage
// test compares it with the time stamps that the messages carry. A double still resolves less than
// a microsecond at today's epoch values.
double now_seconds()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Finds the first message, in order of arrival, that holds text anywhere in it; null when there is
// none. The pointer leads into got, so it is good only while that vector lives and is not changed.
// Callers that read through it first make sure that there is a match.
const SyslogMessage *find_msg(const std::vector<SyslogMessage> &got, const std::string &text)
{
	for (const SyslogMessage &m : got)
		if (m.msg.find(text) != std::string::npos)
			return &m;
	return nullptr;
}

// The pid in the agent's line "test NAME started (pid N)".
std::string started_pid(const Suite &suite, const std::string &test)
{
	// Takes the first start of that test in the log, so it fits suites that start the test once.
	// With no such line the result is "", which a caller must not mistake for a match with an
	// empty PROCID.
	std::string log = suite.log();
	std::string mark = "test " + test + " started (pid ";
	size_t at = log.find(mark);
	if (at == std::string::npos)
		return "";
	// From here at is the first digit of the pid, and the text up to the next ')' is the result:
	// "started (pid 4711)" gives "4711".
	at += mark.size();
	return log.substr(at, log.find(')', at) - at);
}

struct ReportCase {
	// The number given to agent.report with the text. It decides the severity, and for the texts
	// without a "Diagnostic." head also the type named in the structured data.
	long type;
	std::string text;	// sent as the record
	// Left empty where the message equals the text, apart from the one control byte that
	// expected_msg rewrites. It is written out only where more than that changes.
	std::string msg;	// the message rsyslog gives
	// Type 1 gives 3 * 8 + 2 = 26 and type 2 gives 27, down to 31 for types 8 and 9, which share
	// the lowest severity.
	int pri;		// facility daemon (3) * 8 + severity
	std::string app, msgid, structured;
};

// Sends one report of each shape, waits until all have come, then looks for duplicates and
// compares the header fields one by one. No run is started, so the structured data has no run and
// PROCID stays "-".
TEST(SyslogForward, EveryReportArrivesOnceWithItsFields)
{
	Suite suite({"diagmond"});
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	Agent agent(suite, {"-S", rsyslog.socket()});
	ASSERT_TRUE(agent.started());

	const std::string d = " 12/23/26 21:00:00 ";
	const std::string long_name(60, 'n');
	// The name before the report number gives test and subtest, and the word after the time gives
	// instance and processor. "Diagnostic.cputest.alu.12" becomes test cputest, subtest alu and
	// MSGID 12; "memtest.2(P1)" becomes instance 2 and processor 1. Parts that the text does not
	// have are left out of the structured data, not sent empty.
	const std::vector<ReportCase> cases = {
		{1, "Diagnostic.memtest.3" + d + "memtest.2(P1) dimm0 FATAL: stuck bit", "", 26, "memtest", "3",
		 "[kiv@32473 test=\"memtest\" device=\"dimm0\" instance=\"2\" processor=\"1\" type=\"FATAL\"]"},
		{2, "Diagnostic.cputest.alu.12" + d + "cputest cpu0 ERROR: add", "", 27, "cputest", "12",
		 "[kiv@32473 test=\"cputest\" subtest=\"alu\" device=\"cpu0\" type=\"ERROR\"]"},
		{3, "Diagnostic.disk.9999" + d + "disk.1 sda WARNING: slow", "", 28, "disk", "9999",
		 "[kiv@32473 test=\"disk\" device=\"sda\" instance=\"1\" type=\"WARNING\"]"},
		{4, "Diagnostic.fx.4" + d + "fx dev INFO: four", "", 29, "fx", "4",
		 "[kiv@32473 test=\"fx\" device=\"dev\" type=\"INFO\"]"},
		{7, "Diagnostic.fx.7" + d + "fx dev VERBOSE: seven", "", 30, "fx", "7",
		 "[kiv@32473 test=\"fx\" device=\"dev\" type=\"VERBOSE\"]"},
		{8, "Diagnostic.fx.8" + d + "fx dev DEBUG: eight", "", 31, "fx", "8",
		 "[kiv@32473 test=\"fx\" device=\"dev\" type=\"DEBUG\"]"},
		{9, "Diagnostic.fx.9" + d + "fx dev TRACE: nine", "", 31, "fx", "9",
		 "[kiv@32473 test=\"fx\" device=\"dev\" type=\"TRACE\"]"},
		{5, "raw logfile text", "", 30, "-", "-", "[kiv@32473 type=\"LOGFILE\"]"},
		{6, "console text", "", 30, "-", "-", "[kiv@32473 type=\"CONSOLE\"]"},
		{11, "command text", "", 30, "-", "-", "[kiv@32473 type=\"COMMAND\"]"},
		// '"', '\' and ']' escaped in the values; control bytes as \xHH.
		{3, "Diagnostic.q\"b\\c]d.5" + d + "q\"b\\c]d de\"v] WARNING: odd\x01name", "", 28, "q\"b\\c]d",
		 "5", "[kiv@32473 test=\"q\\\"b\\\\c\\]d\" device=\"de\\\"v\\]\" type=\"WARNING\"]"},
		// Bytes that are not UTF-8 and C1 controls as \xHH, as in the log.
		{4, "Diagnostic.fx.5" + d + "fx dev INFO: bad\xff c1\xc2\x85 ok\xc3\xa9",
		 "Diagnostic.fx.5" + d + "fx dev INFO: bad\\xff c1\\xc2\\x85 ok\xc3\xa9", 29, "fx", "5",
		 "[kiv@32473 test=\"fx\" device=\"dev\" type=\"INFO\"]"},
		// APP-NAME: the test name cut to 48 characters.
		{4, "Diagnostic." + long_name + ".1" + d + long_name + " dev INFO: long", "", 29,
		 std::string(48, 'n'), "1", "[kiv@32473 test=\"" + long_name + "\" device=\"dev\" type=\"INFO\"]"},
	};
	for (const ReportCase &c : cases)
		agent.report(c.type, c.text);
	// Works out the message for a case that gives none: the text with its first byte 1 replaced by
	// the four characters \x01, so that "odd", byte 1, "name" arrives as "odd\x01name". One
	// replacement is enough, as no case holds more than one such byte.
	auto expected_msg = [](const ReportCase &c) {
		if (!c.msg.empty())
			return c.msg;
		std::string m = c.text;
		size_t ctl = m.find('\x01');
		return ctl == std::string::npos ? m : m.replace(ctl, 1, "\\x01");
	};
	// Waits for at least one of each and not for exactly one, so that a duplicate shows in the
	// count below and not as a timeout.
	ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
		for (const ReportCase &c : cases)
			if (count_msg(got, expected_msg(c)) == 0)
				return false;
		return true;
	})) << ts::read_file(suite.logfile);
	// No duplicate arrives late.
	usleep(300 * 1000);
	std::vector<SyslogMessage> got = rsyslog.received();
	for (const ReportCase &c : cases) {
		SCOPED_TRACE(c.text);
		// The count is asserted, not merely expected: it also ensures that find_msg returns a
		// message, which the lines below read through without a check for null.
		ASSERT_EQ(count_msg(got, expected_msg(c)), 1);
		const SyslogMessage *m = find_msg(got, expected_msg(c));
		EXPECT_EQ(m->pri, c.pri);
		EXPECT_EQ(m->app, c.app);
		EXPECT_EQ(m->procid, "-");
		EXPECT_EQ(m->msgid, c.msgid);
		EXPECT_EQ(m->structured, c.structured);
	}
	// The agent's own lines go too, under its name and pid.
	const SyslogMessage *own = find_msg(got, "agent started (pid " + std::to_string(agent.pid()) + ")");
	// Matching on the pid as well as the words ties the line to this agent. Its priority, 29, is
	// daemon (3) * 8 + 5, the same as for a report of type 4.
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->app, "diagmond");
	EXPECT_EQ(own->procid, std::to_string(agent.pid()));
	EXPECT_EQ(own->pri, 29);
}

// Runs a step that reports an error and checks that the report carries the run's id and the step's
// pid. Enterprise number and facility are set away from their defaults, which shows that both
// settings reach the message.
TEST(SyslogForward, ReportsOfARunCarryItsIdAndTheStepsPid)
{
	Suite suite({"diagmond", "reporter"});
	// The step's program reports after the agent has logged its start.
	suite.dir.write("suite/kiv/bin/late", "#!/bin/sh\nsleep 0.3\nexec \"$(dirname \"$0\")/reporter\" \"$@\"\n");
	ASSERT_EQ(chmod(suite.dir.file("suite/kiv/bin/late").c_str(), 0755), 0);
	// The program is the script late, which hands its arguments on to reporter with exec. That
	// keeps the process, so the pid logged at the start is also that of the process that reports.
	suite.option_file("one.tvopt", "late 0 2 Diagnostic.late.7 12/23/26 21:00:00 late cpu0 ERROR: one\n");
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	Agent agent(suite, {"-S", rsyslog.socket(), "-O", "syslog_enterprise=99999", "-O", "syslog_facility=local3"});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	std::string status = agent.command("status");
	// The run's id is the last word of the status answer, so everything after the last blank is
	// taken.
	std::string run = status.substr(status.rfind(' ') + 1);

	const std::string line = "Diagnostic.late.7 12/23/26 21:00:00 late cpu0 ERROR: one";
	// The line that ends the run is logged after the step's report, so once it has arrived the
	// report can be looked for without a wait of its own.
	ASSERT_TRUE(rsyslog.wait_for(
		[&](const std::vector<SyslogMessage> &got) { return find_msg(got, "run ended:") != nullptr; }));
	std::vector<SyslogMessage> got = rsyslog.received();
	ASSERT_EQ(count_msg(got, line), 1);
	// The report itself: the reporter's output, which shows its arguments,
	// is forwarded too.
	const SyslogMessage *m = nullptr;
	for (const SyslogMessage &candidate : got)
		if (candidate.msg == line)
			m = &candidate;
	ASSERT_NE(m, nullptr);
	// Facility local3 is 19 and an error has severity 3: 19 * 8 + 3 = 155.
	EXPECT_EQ(m->pri, 19 * 8 + 3);
	EXPECT_EQ(m->app, "late");
	EXPECT_EQ(m->procid, started_pid(suite, "late"));
	// started_pid gives "" when it finds no line, and two empty strings would pass the comparison
	// above.
	EXPECT_FALSE(m->procid.empty());
	EXPECT_EQ(m->msgid, "7");
	EXPECT_EQ(m->structured,
		  "[kiv@99999 run=\"" + run + "\" test=\"late\" device=\"cpu0\" type=\"ERROR\"]");
	const SyslogMessage *end = find_msg(got, "run ended: 1 tests run, 0 failed, 1 errors reported");
	ASSERT_NE(end, nullptr);
	// A line about the run as a whole names the run but no test, device or type.
	EXPECT_EQ(end->structured, "[kiv@99999 run=\"" + run + "\"]");
}

// Stops the daemon during a run, sends ten reports into a buffer of four and starts it again. Four
// must arrive late and six be counted as dropped, in the log, in syslog and in the metrics, while
// the log itself has all ten.
TEST(SyslogForward, AnOutageLosesNoLogLineAndCountsWhatTheBufferCouldNotHold)
{
	Suite suite({"diagmond", "sleeper"});
	// The step sleeps for 30 seconds so that the run is still going through the outage; it ends
	// when the agent is stopped below.
	suite.option_file("long.tvopt", "limit=60 sleeper 30\n");
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	std::string metrics = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
	Agent agent(suite, {"-S", rsyslog.socket(), "-O", "syslog_buffer=4", "-M", metrics});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("test sleeper started"));
	// The number is put after a 1, so report(1) is "Diagnostic.sleeper.11 " and report(11) is
	// "Diagnostic.sleeper.111 ". The blank after it keeps a search for one from finding the other.
	auto report = [](int i) { return "Diagnostic.sleeper.1" + std::to_string(i) + " 12/23/26 21:00:00 sleeper dev INFO: n"; };
	agent.report(4, report(0));
	// Report 0 has to arrive before the outage: it shows that forwarding works, and that it is not
	// itself waiting in the buffer when the daemon stops.
	ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) { return count_msg(got, report(0)) == 1; }));

	// In the middle of the run the daemon goes away.
	double went_away = now_seconds();
	rsyslog.stop();
	for (int i = 1; i <= 10; i++)
		agent.report(4, report(i));
	// All ten must have been handled before the daemon returns. A report that came later could be
	// sent straight on, and the count would no longer be 10 - 4 = 6.
	for (int i = 1; i <= 10; i++)
		EXPECT_TRUE(suite.log_has(report(i))) << i;
	EXPECT_TRUE(suite.log_has("syslog forwarding to " + rsyslog.socket() + " interrupted: "));

	double came_back = now_seconds();
	ASSERT_TRUE(rsyslog.start());
	EXPECT_TRUE(suite.log_has("syslog forwarding to " + rsyslog.socket() +
				  " resumed: 6 messages dropped during the outage"))
		<< suite.log();
	// Report 11 goes out after forwarding has resumed. Its arrival is the sign that the messages
	// held before it have had their turn, so the list can be read.
	agent.report(4, report(11));
	ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) { return count_msg(got, report(11)) == 1; }));
	// The buffer's four went once, after the outage; the six it had no room
	// for never; nothing twice. The count of them reached syslog too.
	std::vector<SyslogMessage> got = rsyslog.received();
	EXPECT_EQ(count_msg(got, "syslog forwarding to " + rsyslog.socket() +
				     " resumed: 6 messages dropped during the outage"),
		  1);
	// The buffer keeps the oldest: reports 1 to 4 fill it, and 5 to 10 find it full. The line
	// about the interruption takes none of the four places.
	for (int i = 1; i <= 10; i++)
		EXPECT_EQ(count_msg(got, report(i)), i <= 4 ? 1 : 0) << i;
	EXPECT_EQ(count_msg(got, report(0)), 1);
	// The interruption, which the log has and syslog could not take then,
	// came once, first, with the time it happened: before what the buffer
	// held and before the line that says forwarding resumed.
	const std::string interrupted = "syslog forwarding to " + rsyslog.socket() + " interrupted: ";
	int told = 0;
	// got.size() stands for "not found". It is greater than any real index, so a missing
	// interruption line cannot pass the comparisons of order below.
	size_t at = got.size(), held_at = got.size(), resumed_at = got.size();
	for (size_t i = 0; i < got.size(); i++) {
		// told counts every such line, but only the first sets at, since told++ is 0 just once.
		if (got[i].msg.rfind(interrupted, 0) == 0 && told++ == 0)
			at = i;
		if (got[i].msg == report(1))
			held_at = i;
		if (got[i].msg.find(" resumed: ") != std::string::npos)
			resumed_at = i;
	}
	// Exactly one is required before got[at] is read; with none, at would be past the end.
	ASSERT_EQ(told, 1) << suite.log();
	// The copy in syslog must be the logged text in full, with the reason after "interrupted: ",
	// which is known only once it happens.
	EXPECT_NE(suite.log().find(got[at].msg), std::string::npos) << got[at].msg;
	EXPECT_LT(at, held_at);
	EXPECT_LT(at, resumed_at);
	EXPECT_GE(got[at].stamp, went_away);
	EXPECT_LE(got[at].stamp, came_back);
	ASSERT_LT(resumed_at, got.size());
	EXPECT_GE(got[resumed_at].stamp, came_back);

	// A stop sends what is held: the agent's last lines reach the daemon.
	ts::ProcessResult r = agent.stop();
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
	EXPECT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &m) { return find_msg(m, "run ended:") != nullptr; }));
	// The count of the dropped is in the metrics.
	std::string error;
	// Read after the stop, so the file holds the final count. A sample that is not there reads as
	// 0 from the map and fails the comparison with 6.
	std::map<std::string, double> samples = fleet_test::parse_prometheus(metrics + "/kiv.prom", &error);
	EXPECT_EQ(error, "");
	EXPECT_EQ(samples["kiv_forward_dropped_total"], 6);
}

// What a test prints goes to syslog too, each line as the log has it (its
// mark, escaped), from the test with its pid, in the run.
TEST(SyslogForward, WhatATestPrintsArrivesAsItIsLogged)
{
	Suite suite({"diagmond"});
	// The shell's printf turns \001 and \377 into single bytes and the doubled backslash into one.
	// The last line ends without a line break, to show that the rest of the output is still logged
	// and sent as a line.
	suite.dir.write("suite/kiv/bin/talker",
			"#!/bin/sh\nprintf 'plain words\\n'\nprintf 'ctl \\001 and \\377 byte\\n'\n"
			"printf 'q\"b\\\\c]d\\n'\nprintf 'no line break'\n");
	ASSERT_EQ(chmod(suite.dir.file("suite/kiv/bin/talker").c_str(), 0755), 0);
	suite.option_file("talk.tvopt", "talker\n");
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	Agent agent(suite, {"-S", rsyslog.socket()});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load talk.tvopt"), "OK loaded 1 tests from talk.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	std::string status = agent.command("status");
	std::string run = status.substr(status.rfind(' ') + 1);
	// Control bytes and bytes that are not UTF-8 appear as \xHH, but the quote, the backslash and
	// the bracket stay as printed: they are escaped only in structured data values, not in the
	// message.
	const std::vector<std::string> lines = {"plain words", "ctl \\x01 and \\xff byte", "q\"b\\c]d",
						"no line break"};
	for (const std::string &l : lines)
		ASSERT_TRUE(suite.log_has("\n  > " + l + "\n")) << suite.log();
	ASSERT_TRUE(rsyslog.wait_for(
		[&](const std::vector<SyslogMessage> &got) { return find_msg(got, "run ended:") != nullptr; }));
	std::vector<SyslogMessage> got = rsyslog.received();
	for (const std::string &l : lines) {
		int n = 0;
		for (const SyslogMessage &m : got) {
			// Matches on the end of the message, because the blanks before the mark may differ
			// from the log's. The sizes are compared first, since the subtraction would wrap for a
			// message shorter than the line.
			if (m.msg.size() < l.size() || m.msg.compare(m.msg.size() - l.size(), l.size(), l) != 0 ||
			    m.msg.find("> ") == std::string::npos)
				continue;
			n++;
			// The mark stays, whatever rsyslog does with the blanks before it.
			EXPECT_EQ(m.msg.substr(m.msg.find("> ")), "> " + l);
			// Daemon (3) * 8 + 6 = 30. Printed output has no report number, device or type, so
			// MSGID is "-" and the structured data ends after the test.
			EXPECT_EQ(m.pri, 3 * 8 + 6);
			EXPECT_EQ(m.app, "talker");
			EXPECT_EQ(m.procid, started_pid(suite, "talker"));
			EXPECT_EQ(m.msgid, "-");
			EXPECT_EQ(m.structured, "[kiv@32473 run=\"" + run + "\" test=\"talker\"]");
		}
		EXPECT_EQ(n, 1) << l;
	}
}

// The output goes through the same bounded buffer: while the daemon is away
// what does not fit is dropped and counted, none sent twice.
TEST(SyslogForward, WhatATestPrintsDuringAnOutageIsHeldOrCountedDropped)
{
	Suite suite({"diagmond"});
	// Two files steer the script. It prints only when go exists, which is after the daemon has
	// stopped, and it ends only when done exists, after forwarding has resumed. Without the second
	// wait the lines about the end of the test could fall into the outage and change the count.
	const std::string go = suite.dir.file("go"), done = suite.dir.file("done");
	suite.dir.write("suite/kiv/bin/talker",
			"#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.01; done\n"
			"printf 'out 1\\nout 2\\nout 3\\nout 4\\nout 5\\nout 6\\nout 7\\nout 8\\nout 9\\nout 10\\n'\n"
			"while [ ! -e " + done + " ]; do sleep 0.01; done\n");
	ASSERT_EQ(chmod(suite.dir.file("suite/kiv/bin/talker").c_str(), 0755), 0);
	suite.option_file("talk.tvopt", "talker\n");
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	std::string metrics = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
	Agent agent(suite, {"-S", rsyslog.socket(), "-O", "syslog_buffer=4", "-M", metrics});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load talk.tvopt"), "OK loaded 1 tests from talk.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	// The start line must have reached the daemon before it is stopped; if it were still held it
	// would take one of the four places meant for the output.
	ASSERT_TRUE(rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) {
		return find_msg(got, "test talker started") != nullptr;
	}));
	rsyslog.stop();
	suite.dir.write("go", "");
	// The tenth line is the last one printed, so once it is logged the other nine have been
	// through the buffer too: four held, six dropped.
	ASSERT_TRUE(suite.log_has("\n  > out 10\n")) << suite.log();
	ASSERT_TRUE(rsyslog.start());
	EXPECT_TRUE(suite.log_has("syslog forwarding to " + rsyslog.socket() +
				  " resumed: 6 messages dropped during the outage"))
		<< suite.log();
	suite.dir.write("done", "");
	ASSERT_TRUE(suite.log_has("run ended:"));
	ASSERT_TRUE(rsyslog.wait_for(
		[&](const std::vector<SyslogMessage> &got) { return find_msg(got, "run ended:") != nullptr; }));
	std::vector<SyslogMessage> got = rsyslog.received();
	for (int i = 1; i <= 10; i++) {
		int n = 0;
		// The text from the mark on is compared as a whole, so that "> out 10" does not count as
		// "> out 1".
		for (const SyslogMessage &m : got)
			n += m.app == "talker" && m.msg.find("> ") != std::string::npos &&
			     m.msg.substr(m.msg.find("> ")) == "> out " + std::to_string(i);
		EXPECT_EQ(n, i <= 4 ? 1 : 0) << i;
	}
	agent.stop();
	std::string error;
	std::map<std::string, double> samples = fleet_test::parse_prometheus(metrics + "/kiv.prom", &error);
	EXPECT_EQ(error, "");
	EXPECT_EQ(samples["kiv_forward_dropped_total"], 6);
}

// A flood that the buffer cannot hold: the lines that say how many messages
// were dropped reach syslog too, once the buffer has room, with the counts
// the log gives (added up while one waited for room).
TEST(SyslogForward, TheCountOfDroppedMessagesReachesSyslog)
{
	Suite suite({"diagmond"});
	Rsyslog rsyslog(suite.dir);
	ASSERT_TRUE(rsyslog.start());
	Agent agent(suite, {"-S", rsyslog.socket(), "-O", "syslog_buffer=4"});
	ASSERT_TRUE(agent.started());
	// Far more messages than the buffer of four can hold, sent without a pause, while the daemon
	// is up. Drops here come from the speed of the flood and not from an outage.
	for (int i = 0; i < 400; i++)
		agent.report(4, "Diagnostic.fx." + std::to_string(i) + " 12/23/26 21:00:00 fx dev INFO: flood");
	ASSERT_TRUE(suite.log_has("messages dropped, the buffer of 4 was full")) << suite.log();
	const std::string last = "Diagnostic.fx.9999 12/23/26 21:00:00 fx dev INFO: after";
	// The marker report can be dropped as well while the buffer is full, so it is sent again every
	// 200 ms until one gets through. More than one may arrive, hence the test for more than 0.
	ASSERT_TRUE(ts::wait_until([&] {
		agent.report(4, last);
		return rsyslog.wait_for([&](const std::vector<SyslogMessage> &got) { return count_msg(got, last) > 0; },
					200ms);
	}));
	const std::string head = "syslog forwarding to " + rsyslog.socket() + ": ";
	// Adds up the numbers that follow head in a text, which may be the whole log or one message.
	// "...: 12 messages dropped" adds 12, as stol stops at the blank. Lines that say "interrupted"
	// or "resumed" have no colon right after the socket, so head does not match them.
	auto dropped_in = [&](const std::string &text) {
		long sum = 0;
		for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
			sum += std::stol(text.substr(at + head.size()));
		return sum;
	};
	long logged = 0, told = 0;
	// Compares sums and not lines, because several counts in the log may reach syslog as one. Both
	// are worked out anew at each try, and logged > 0 keeps 0 == 0 from passing as success.
	EXPECT_TRUE(ts::wait_until([&] {
		logged = dropped_in(suite.log());
		told = 0;
		for (const SyslogMessage &m : rsyslog.received())
			if (m.app == "diagmond")
				told += dropped_in(m.msg);
		return logged > 0 && told == logged;
	})) << "logged " << logged << ", told " << told;
}

// Without a socket the agent starts and says nothing of forwarding. With a setting out of range or
// malformed it must exit with 1, name the setting on its error output and leave no pid file.
TEST(SyslogForward, OffUntilASocketIsSetAndBadSettingsStopTheStart)
{
	Suite suite({"diagmond"});
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		agent.stop();
		EXPECT_EQ(suite.log().find("forwarded to syslog"), std::string::npos);
	}
	struct Bad {
		std::vector<std::string> args;
		std::string error;
	};
	// The values lie just outside what is accepted where there is a limit: 0 messages, and
	// 16777217 MiB where 16777216 is the most. The socket path has 121 characters; a Unix socket
	// address on Linux has 108 bytes for it, one of them for the closing null.
	const std::vector<Bad> bad = {
		{{"-S", "relative/sock"}, "syslog_socket: not an absolute path: relative/sock"},
		{{"-S", "/" + std::string(120, 's')}, "syslog_socket: longer than 107 characters"},
		{{"-O", "syslog_buffer=0"}, "syslog_buffer: not a number of messages from 1 to 1048576: 0"},
		{{"-O", "syslog_facility=local9"}, "syslog_facility: not a facility"},
		{{"-O", "syslog_enterprise=32473x"}, "syslog_enterprise: not an enterprise number: 32473x"},
		{{"-O", "results_keep_mb=16777217"}, "results_keep_mb: not a number of MiB from 0 to 16777216: 16777217"},
		{{"-O", "results_keep_mb=-1"}, "results_keep_mb: not a number of MiB from 0 to 16777216: -1"},
		{{"-O", "results_keep_mb=10M"}, "results_keep_mb: not a number of MiB from 0 to 16777216: 10M"},
		{{"-O", "nosuch=1"}, "unknown setting: nosuch"},
	};
	for (const Bad &b : bad) {
		// The program is run directly and not through Agent, because it is expected to end by
		// itself and its exit code and error output are what is checked.
		std::vector<std::string> argv = {suite.bin + "/diagmond", "-f"};
		argv.insert(argv.end(), b.args.begin(), b.args.end());
		ts::ProgramOptions options;
		options.env = {suite.env()};
		ts::ProcessResult r = ts::run_program(argv, options);
		EXPECT_EQ(r.exit_code, 1) << b.error;
		EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
		EXPECT_FALSE(agent_test::file_exists(suite.pidfile));
	}
}

// The README's host and collector configurations, whole, pass rsyslogd's
// own check (with what Debian's rsyslog.conf gives before them).
TEST(SyslogForward, TheReadmesRsyslogConfigurationsPassRsyslogdsCheck)
{
	ts::TempDir dir;
	const std::string debian = "global(workDirectory=\"" + dir.path() + "\")\n"
				   "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
	struct Case {
		std::string what, text;
		bool passes;
	};
	std::string host = fleet_test::readme_block("# /etc/rsyslog.d/30-diagmond.conf");
	std::string collector = fleet_test::readme_block("# /etc/rsyslog.d/30-kiv-fleet.conf");
	// Makes sure that the blocks taken from the README are the forwarding and the receiving one. A
	// text without these inputs and outputs could pass rsyslogd's check and prove nothing.
	ASSERT_NE(host.find("omfwd"), std::string::npos) << host;
	ASSERT_NE(collector.find("imtcp"), std::string::npos) << collector;
	const std::vector<Case> cases = {
		{"host", debian + host, true},
		{"collector", debian + collector, true},
		// The check does look: a misspelt parameter fails it.
		{"misspelt", debian + "input(type=\"imuxsock\" Sockett=\"/x\")\n", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string conf = dir.write(c.what + ".conf", c.text);
		// With -N1 rsyslogd only checks the configuration and exits, so no socket or port is
		// opened. Just zero or not zero is compared with passes.
		ts::ProcessResult r = ts::run_program({fleet_test::peer_program("rsyslogd"), "-N1", "-f", conf});
		EXPECT_EQ(r.exit_code == 0, c.passes) << r.out << r.err;
	}
}

// Replaces every from in text by to; false when there is none.
bool replace_all(std::string *text, const std::string &from, const std::string &to)
{
	bool found = false;
	for (size_t at; (at = text->find(from)) != std::string::npos; found = true)
		text->replace(at, from.size(), to);
	return found;
}

// A host and its collector, each a real rsyslogd on the README's lines (only
// the socket, the collector's address and its folder changed): every report
// reaches the host's file on the collector once, its structured data kept.
TEST(SyslogForward, AHostRelaysEveryReportToTheCollectorWithTheReadmesLines)
{
	Suite suite({"diagmond"});
	int port = fleet_test::free_tcp_port();
	ASSERT_GT(port, 0);
	std::string collector_conf = fleet_test::readme_block("# /etc/rsyslog.d/30-kiv-fleet.conf");
	std::string files = suite.dir.file("collector/kiv");
	// Each replacement is asserted. If the README's wording changes, the test stops here and does
	// not run with the README's own port, folder or target.
	ASSERT_TRUE(replace_all(&collector_conf, "Port=\"6514\"", "Port=\"" + std::to_string(port) + "\""));
	ASSERT_TRUE(replace_all(&collector_conf, "/var/log/kiv/", files + "/"));
	// The last argument tells when this daemon is ready: the collector when its port takes
	// connections, the host further down when its socket exists. The collector is started first so
	// that the host finds it listening.
	Rsyslog collector(suite.dir, "collector", collector_conf, [&] { return fleet_test::tcp_listening(port); });
	ASSERT_TRUE(collector.start());

	std::string host_conf = fleet_test::readme_block("# /etc/rsyslog.d/30-diagmond.conf");
	std::string sock = suite.dir.file("host/syslog.sock");
	ASSERT_TRUE(replace_all(&host_conf, "/run/diagmond/syslog.sock", sock));
	ASSERT_TRUE(replace_all(&host_conf, "Target=\"logs.example.net\"", "Target=\"127.0.0.1\""));
	ASSERT_TRUE(replace_all(&host_conf, "Port=\"6514\"", "Port=\"" + std::to_string(port) + "\""));
	// What Debian's rsyslog.conf gives before it, but not the host's /dev/log.
	Rsyslog host(suite.dir, "host", "module(load=\"imuxsock\" SysSock.Use=\"off\")\n" + host_conf,
		     [&] { return agent_test::file_exists(sock); });
	ASSERT_TRUE(host.start());

	Agent agent(suite, {"-S", sock});
	ASSERT_TRUE(agent.started());
	const std::vector<std::string> reports = {
		"Diagnostic.memtest.3 12/23/26 21:00:00 memtest.2 dimm0 ERROR: stuck bit",
		"Diagnostic.q\"b.4 12/23/26 21:00:00 q\"b dev] INFO: odd names",
	};
	for (const std::string &r : reports)
		agent.report(r.find("ERROR") != std::string::npos ? 2 : 4, r);
	char hostname[256] = "";
	ASSERT_EQ(gethostname(hostname, sizeof hostname), 0);
	std::string file = files + "/" + hostname + ".log";
	// Counts the lines of the host's file that hold text, reading the file anew on each call
	// because the collector is still writing to it.
	auto count = [&](const std::string &text) {
		std::istringstream in(ts::read_file(file));
		int n = 0;
		for (std::string line; std::getline(in, line);)
			n += line.find(text) != std::string::npos;
		return n;
	};
	ASSERT_TRUE(ts::wait_until([&] { return count(reports[0]) > 0 && count(reports[1]) > 0; }, 20s))
		<< ts::read_file(file);
	// Gives a second copy time to arrive before the counts of exactly one are taken.
	usleep(300 * 1000);
	EXPECT_EQ(count(reports[0]), 1);
	EXPECT_EQ(count(reports[1]), 1);
	// The collector's line in order: host name, test name, "-" for the pid as no run is going,
	// report number, structured data, then the report unchanged. The instance 2 comes from
	// "memtest.2".
	EXPECT_EQ(count(" " + std::string(hostname) + " memtest - 3 [kiv@32473 test=\"memtest\" device=\"dimm0\" "
			"instance=\"2\" type=\"ERROR\"] " + reports[0]), 1)
		<< ts::read_file(file);
	EXPECT_EQ(count("[kiv@32473 test=\"q\\\"b\" device=\"dev\\]\" type=\"INFO\"] " + reports[1]), 1)
		<< ts::read_file(file);
	// 27 is daemon (3) * 8 + 3 for an error, and the 1 after it is the version of RFC 5424. Only
	// the memtest report is an error; the other report has priority 29.
	EXPECT_EQ(count("<27>1 "), 1);
	agent.stop();
}

}  // namespace
