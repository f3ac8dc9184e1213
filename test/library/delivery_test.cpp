// Report delivery: the report line to the character, the Report record on the
// queue, and each delivery failure with its text and exit status 97.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <ostream>

#include "libtest.h"
#include "library_fixture.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Copies both names into the library's own buffers and points test_name and device_name at them,
// so a case that later rewrites device_name_buf also changes what device_name shows. A name that
// does not fit its buffer is cut by snprintf.
void name_test(const char *name, const char *device)
{
	snprintf(test_name_buf, sizeof test_name_buf, "%s", name);
	test_name = test_name_buf;
	snprintf(device_name_buf, sizeof device_name_buf, "%s", device);
	device_name = device_name_buf;
}

// Binds the calling process to the last processor it may run on (not
// processor 0 where there are two or more); returns it.
int bind_to_one_processor()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	sched_getaffinity(0, sizeof set, &set);
	int cpu = CPU_SETSIZE - 1;
	// Searches downwards from the highest number a cpu_set_t can hold: with processors 0 to 3
	// allowed it stops at 3. The test cpu > 0 ends the search at 0 at the latest, so the index
	// never goes below the set.
	while (cpu > 0 && !CPU_ISSET(cpu, &set))
		cpu--;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
	return cpu;
}

// Widens the affinity to every configured processor (unbound when there is
// more than one).
void unbind()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	// Bits of processors that the process may not use do no harm: the kernel keeps only the
	// permitted part of the mask.
	for (long i = 0; i < sysconf(_SC_NPROCESSORS_CONF); i++)
		CPU_SET(i, &set);
	sched_setaffinity(0, sizeof set, &set);
}

TEST(ReportLine, FullFormToTheCharacter)
{
	ts::ProcessResult r = ts::run_in_child([] {
		name_test("demotest", "/dev/es/ses0");
		which_instance = 1;
		int cpu = bind_to_one_processor();
		// The processor is chosen in the child, so its number comes back on standard output, and
		// the parent builds the expected "(P...)" part from r.out.
		printf("%d", cpu);
		send_ipc_msg(KIV_ERROR, "libtest", 6000, "No response");
	});
	ASSERT_TRUE(r.exited);
	// The time stamp differs on each run, so mask_stamps puts <TS> in its place before the
	// comparison. The device /dev/es/ses0 shows as ses0, and instance 1 as ".1" before the
	// processor.
	EXPECT_EQ(lt::mask_stamps(r.err),
		  "Diagnostic.demotest.libtest.6000 <TS> demotest.1(P" + r.out + ") ses0 ERROR: No response\n");
}

struct SuffixCase {
	int instance;
	bool bound;
	const char *expected;	// %d stands for the processor
};

// Goes through the four combinations of zero or non-zero instance and bound or unbound process:
// instance 0 adds no ".n" part, and an unbound process adds no "(P...)" part.
TEST(ReportLine, InstanceSuffix)
{
	if (sysconf(_SC_NPROCESSORS_CONF) < 2)
		GTEST_SKIP() << "an unbound process needs two processors";
	const SuffixCase cases[] = {
		{0, false, "demotest demo"}, {0, true, "demotest(P%d) demo"},
		{3, false, "demotest.3 demo"}, {3, true, "demotest.3(P%d) demo"},
	};
	for (const SuffixCase &c : cases) {
		ts::ProcessResult r = ts::run_in_child([&] {
			name_test("demotest", "demo");
			which_instance = c.instance;
			int cpu = -1;
			if (c.bound)
				cpu = bind_to_one_processor();
			else
				unbind();
			char expected[64];
			// The expected text is itself the format. In the unbound cases it has no %d, so the
			// extra argument is ignored, as C allows, and the -1 in cpu is not printed.
			snprintf(expected, sizeof expected, c.expected, cpu);
			printf("%s", expected);
			send_ipc_msg(KIV_INFO, nullptr, 1, "x");
		});
		EXPECT_EQ(lt::mask_stamps(r.err), "Diagnostic.demotest.1 <TS> " + r.out + " INFO: x\n");
	}
}

// One report and the exact bytes it must leave on standard error. An empty expected means that
// nothing at all may be written.
struct LineCase {
	const char *name;
	std::function<void()> setup;	// runs after the default names are set
	int type;
	const char *subtest;
	int msg_no;
	std::string text;
	std::string expected;	// with <TS> for the time stamp
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const LineCase &c, std::ostream *os)
{
	*os << c.name;
}

class Lines : public ::testing::TestWithParam<LineCase> {};

// The setup runs inside the child, after name_test, so it can override the default names, and the
// globals it changes are gone with the child before the next case.
TEST_P(Lines, StandAlone)
{
	const LineCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] {
		name_test("demotest", "/dev/es/ses0");
		if (c.setup)
			c.setup();
		send_ipc_msg(c.type, c.subtest, c.msg_no, c.text.c_str());
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(lt::mask_stamps(r.err), c.expected);
}

// The SubtestCutTo80 case keeps only the pointer from k100.c_str(), so this string has to live as
// long as the test cases do.
const std::string k100(100, 's');
const std::string k2000(2000, 't');

// A null subtest drops its part of the head together with the dot, while an empty one leaves two
// dots in a row. With KIV_CAUSE_ACTION_MSGNO the subtest is no part of the head but follows the
// text. LOGFILE, CONSOLE and COMMAND go out byte for byte, without an added line end; VERBOSE and
// DEBUG gain only the line end.
INSTANTIATE_TEST_SUITE_P(
	Forms, Lines,
	::testing::Values(
		LineCase{"NullSubtest", nullptr, KIV_INFO, nullptr, 6000, "x",
			 "Diagnostic.demotest.6000 <TS> demotest ses0 INFO: x\n"},
		LineCase{"EmptySubtest", nullptr, KIV_INFO, "", 6000, "x",
			 "Diagnostic.demotest..6000 <TS> demotest ses0 INFO: x\n"},
		LineCase{"SubtestCutTo80", nullptr, KIV_WARNING, k100.c_str(), 7, "x",
			 "Diagnostic.demotest." + std::string(80, 's') + ".7 <TS> demotest ses0 WARNING: x\n"},
		LineCase{"TextCutTo1024", nullptr, KIV_INFO, nullptr, 1, k2000,
			 "Diagnostic.demotest.1 <TS> demotest ses0 INFO: " + std::string(1024, 't') + "\n"},
		LineCase{"NegativeNumber", nullptr, KIV_INFO, nullptr, -5, "x",
			 "Diagnostic.demotest.-5 <TS> demotest ses0 INFO: x\n"},
		LineCase{"CauseActionForm", nullptr, KIV_ERROR, " =>extra", KIV_CAUSE_ACTION_MSGNO, "text",
			 "Diagnostic.demotest.9999 <TS> demotest ses0 ERROR: text =>extra\n"},
		LineCase{"LogfileUnchanged", nullptr, KIV_LOGFILE, "sub", 1, "raw text", "raw text"},
		LineCase{"ConsoleUnchanged", nullptr, KIV_CONSOLE, nullptr, 1, "a\nb", "a\nb"},
		LineCase{"CommandUnchanged", nullptr, KIV_COMMAND, nullptr, 1, "cmd\n", "cmd\n"},
		LineCase{"VerboseShort", nullptr, KIV_VERBOSE, "libtest", 301, "Started.", "Started.\n"},
		LineCase{"DebugShort", nullptr, KIV_DEBUG, nullptr, 1, "d", "d\n"},
		LineCase{"TraceAtFormShowsTheWholeDevice", nullptr, KIV_TRACE, nullptr, 0, "L1 f(Enter)",
			 "@demotest /dev/es/ses0: L1 f(Enter)\n"},
		LineCase{"SpecialNamed", nullptr, KIV_SPECIAL, nullptr, 1, "s",
			 "Diagnostic.demotest.1 <TS> demotest ses0 SPECIAL: s\n"},
		LineCase{"UnknownCodeIsDefault", nullptr, 42, nullptr, 1, "s",
			 "Diagnostic.demotest.1 <TS> demotest ses0 DEFAULT: s\n"},
		LineCase{"DeviceWithoutEsPrefix", [] { snprintf(device_name_buf, 80, "es/ses1"); }, KIV_INFO,
			 nullptr, 1, "x", "Diagnostic.demotest.1 <TS> demotest ses1 INFO: x\n"},
		LineCase{"DeviceRmt", [] { snprintf(device_name_buf, 80, "/dev/rmt/0"); }, KIV_INFO, nullptr, 1,
			 "x", "Diagnostic.demotest.1 <TS> demotest rmt/0 INFO: x\n"},
		LineCase{"DevicesIsNotDev", [] { snprintf(device_name_buf, 80, "/devices/x"); }, KIV_INFO, nullptr,
			 1, "x", "Diagnostic.demotest.1 <TS> demotest /devices/x INFO: x\n"},
		LineCase{"RunOnErrorLineEnd",
			 [] {
				 run_on_error = -1;
				 // The line must end with the number set here, so the count may not be raised
				 // before the line is built.
				 test_error = 2;
			 },
			 KIV_ERROR, nullptr, 1, "e", "Diagnostic.demotest.1 <TS> demotest ses0 ERROR: e (run_on_error message 2)\n"},
		LineCase{"RunOnErrorOnlyForErrors", [] { run_on_error = -1; }, KIV_WARNING, nullptr, 1, "w",
			 "Diagnostic.demotest.1 <TS> demotest ses0 WARNING: w\n"},
		LineCase{"SuppressedPastTheLimit",
			 [] {
				 run_on_error = -1;
				 // With the count at 4 under run_on_error an ERROR writes nothing, not even a line
				 // end.
				 test_error = 4;
			 },
			 KIV_ERROR, nullptr, 1, "e", ""},
		LineCase{"FatalNeverSuppressed",
			 [] {
				 // The same state as in the suppressed case, so only the type makes the
				 // difference: the FATAL line goes out, and without the "(run_on_error message N)"
				 // ending.
				 run_on_error = -1;
				 test_error = 4;
			 },
			 KIV_FATAL, nullptr, 1, "f", "Diagnostic.demotest.1 <TS> demotest ses0 FATAL: f\n"}),
	[](const ::testing::TestParamInfo<LineCase> &p) { return std::string(p.param.name); });

TEST(ReportLine, DotSlashLeavesTheTestNameForGood)
{
	ts::ProcessResult r = ts::run_in_child([] {
		name_test("./demotest", "d");
		send_ipc_msg(KIV_INFO, nullptr, 1, "x");
		// Prints the global after the call: the "./" must be gone from test_name itself, not just
		// from the reported line.
		printf("%s", test_name);
	});
	EXPECT_EQ(r.out, "demotest");
	EXPECT_EQ(lt::mask_stamps(r.err), "Diagnostic.demotest.1 <TS> demotest d INFO: x\n");
}

// Uncut, the line would need at least 11 + 400 + 3 bytes of head, 1024 of text and 26 of line end,
// which is 1464 without the time stamp. It must come out at 1100 bytes, with the loss taken from
// the text.
TEST(ReportLine, TooLongLineIsCutInsideTheTextAndKeepsPrefixAndLineEnd)
{
	static std::string long_name(400, 'n');
	ts::ProcessResult r = ts::run_in_child([] {
		// Points test_name straight at the string instead of going through name_test, so the size
		// of test_name_buf cannot shorten the name.
		test_name = const_cast<char *>(long_name.c_str());
		run_on_error = -1;
		test_error = 1;
		send_ipc_msg(KIV_ERROR, nullptr, 1, std::string(1024, 't').c_str());
	});
	// An ASSERT, since the substr below subtracts 27 from the size and needs a line at least that
	// long.
	ASSERT_EQ(r.err.size(), 1100u);
	EXPECT_EQ(r.err.rfind("Diagnostic." + long_name + ".1 ", 0), 0u);
	// The line end " (run_on_error message 1)\n" is 26 bytes, so the last 27 also show the final
	// byte kept from the text.
	EXPECT_EQ(r.err.substr(r.err.size() - 27), "t (run_on_error message 1)\n");
}

TEST(ReportLine, HeadLongerThanTheLineIsCutBeforeItsLineEnd)
{
	static std::string longest_name(1200, 'n');
	// The head alone fills the line, so an empty and a non-empty text must give the same result.
	for (const char *text : {"", "text"}) {
		SCOPED_TRACE(text);
		ts::ProcessResult r = ts::run_in_child([text] {
			test_name = const_cast<char *>(longest_name.c_str());
			run_on_error = -1;
			test_error = 1;
			send_ipc_msg(KIV_ERROR, nullptr, 1, text);
		});
		ASSERT_EQ(r.err.size(), 1100u);
		// Of the 1100 bytes, "Diagnostic." takes 11 and the line end 26, which leaves 1063 for the
		// name; the number, time stamp and text find no room.
		EXPECT_EQ(r.err.rfind("Diagnostic." + std::string(1100 - 11 - 26, 'n'), 0), 0u);
		EXPECT_EQ(r.err.substr(r.err.size() - 27), "n (run_on_error message 1)\n");
	}
}

// Under the suite: the Report record on the test's own report queue.
class SuiteDelivery : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	// Must stay below keyfile: members are initialized in the order of declaration, and the queue
	// is made from the key file's path.
	ts::OwnedQueue reports{keyfile.path(), 'A'};

	// Runs body in a child set up as under the suite. exec_by_kiv sends reports to the queue
	// instead of standard error, and the exported key file leads the child to the queue that this
	// fixture reads. The environment and globals are changed in the child only.
	ts::ProcessResult report_in_child(const std::function<void()> &body,
					  std::chrono::milliseconds timeout = 20s)
	{
		return ts::run_in_child(
			[&] {
				keyfile.export_to_environment();
				exec_by_kiv = -1;
				name_test("demotest", "/dev/es/ses0");
				body();
			},
			timeout);
	}
};

TEST_F(SuiteDelivery, RecordCarriesTheTypeWordAndTheLineWithoutTerminator)
{
	ts::ProcessResult r = report_in_child([] {
		send_ipc_msg(KIV_WARNING, "sub", 4001, "careful");
		send_ipc_msg(KIV_LOGFILE, nullptr, 1, "no newline");
		verbose = -1;
		send_ipc_msg(KIV_VERBOSE, "libtest", 301, "\"Started.\"");
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.err, "");
	// The three initializers run from left to right, so first, second and third follow the order
	// of the queue.
	auto first = reports.receive(1s), second = reports.receive(1s), third = reports.receive(1s);
	ASSERT_TRUE(first && second && third);
	EXPECT_EQ(first->type, KIV_WARNING);
	EXPECT_EQ(lt::mask_stamps(first->text), "Diagnostic.demotest.sub.4001 <TS> demotest ses0 WARNING: careful\n");
	EXPECT_EQ(second->type, KIV_LOGFILE);
	EXPECT_EQ(second->text, "no newline");
	EXPECT_EQ(third->type, KIV_VERBOSE);
	// Under the suite VERBOSE has the full head, unlike the bare text that a stand-alone program
	// writes.
	EXPECT_EQ(lt::mask_stamps(third->text),
		  "Diagnostic.demotest.libtest.301 <TS> demotest ses0 VERBOSE: \"Started.\"\n");
}

// The "@test device:" form of a trace belongs to stand-alone output; on the queue a trace looks
// like the other reports and shows the short device name.
TEST_F(SuiteDelivery, TraceTakesTheFullFormWithNumberZero)
{
	report_in_child([] { send_ipc_msg(KIV_TRACE, nullptr, 0, "L1 f(Enter)"); });
	auto got = reports.receive(1s);
	ASSERT_TRUE(got);
	EXPECT_EQ(lt::mask_stamps(got->text), "Diagnostic.demotest.0 <TS> demotest ses0 TRACE: L1 f(Enter)\n");
}

TEST_F(SuiteDelivery, EmptyKeyFileWarnsAndStillSends)
{
	// ftok makes its key from the file's identity, not its content, so the emptied file still
	// leads to the same queue.
	keyfile.dir().write("diagmond.pid", "");
	ts::ProcessResult r = report_in_child([] { send_ipc_msg(KIV_INFO, nullptr, 1, "x"); });
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	// The text names /tmp/kiv.pid whatever path was exported, so the expected line does not depend
	// on the temporary directory.
	EXPECT_EQ(r.err, "Diagnostic.libtest.4020 WARNING: Cannot read /tmp/kiv.pid file.\n");
	EXPECT_TRUE(reports.receive(1s));
}

TEST_F(SuiteDelivery, ThousandsOfReportsFromEightThreadsArriveWholeAndCounted)
{
	constexpr int kThreads = 8, kEach = 1000;
	// The reader is a process of its own, so that the reporting child is
	// forked from a process with one thread.
	ts::TempDir out;
	std::string records_file = out.file("records");
	pid_t reader = fork();
	if (reader == 0) {
		FILE *f = fopen(records_file.c_str(), "w");
		for (int n = 0; n < kThreads * kEach; n++) {
			// The time limit applies to each record: if one is lost, the reader stops 20 s after
			// the last arrival, and the count below fails instead of the test hanging.
			auto m = reports.receive(20s);
			if (!m)
				break;
			// Each text ends with its own line end, so a record fills one line of the file: the
			// type, a blank, then the text.
			fprintf(f, "%ld %s", m->type, m->text.c_str());
		}
		fclose(f);
		// The reader is a forked copy of the test program; _exit keeps it from running the exit
		// handlers and the remaining tests. It does not flush stdio, so the fclose has to come
		// first.
		_exit(0);
	}
	ts::ProcessResult r = report_in_child([] {
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++)
			threads.emplace_back([t] {
				for (int i = 0; i < kEach; i++)
					kiv_message(0, KIV_ERROR, nullptr, 0, "thread %d report %d", t, i);
			});
		for (std::thread &th : threads)
			th.join();
		// Printed after the joins, when no thread can still raise the count. Each of the 8000
		// errors must have added exactly one, so an update lost between threads shows here.
		printf("%d", test_error);
	});
	// The records file is complete only once the reader has ended, so this wait comes before the
	// file is read.
	waitpid(reader, nullptr, 0);
	std::vector<ts::QueueMessage> got;
	for (const std::string &line : lt::lines_of(ts::read_file(records_file))) {
		size_t blank = line.find(' ');
		got.push_back({std::stol(line.substr(0, blank)), line.substr(blank + 1)});
	}
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, std::to_string(kThreads * kEach));
	ASSERT_EQ(got.size(), (size_t)kThreads * kEach);
	std::regex line(R"(Diagnostic\.demotest\.0 <TS> demotest ses0 ERROR: thread ([0-7]) report ([0-9]+)\n)");
	std::set<std::string> seen;
	for (const ts::QueueMessage &m : got) {
		ASSERT_EQ(m.type, KIV_ERROR);
		std::smatch match;
		std::string masked = lt::mask_stamps(m.text);
		ASSERT_TRUE(std::regex_match(masked, match, line)) << m.text;
		// Keeps thread and report as a pair such as "3/17". With 8000 records received, 8000
		// different pairs mean that none came twice in place of another.
		seen.insert(match[1].str() + "/" + match[2].str());
	}
	EXPECT_EQ(seen.size(), (size_t)kThreads * kEach);
}

// A child of fork in a threaded test reports, whichever library lock another
// thread held at the fork: one thread forks again and again while three others
// report in a tight loop, and every child's reports arrive and every child
// ends. A child that has not ended within its bound is killed and counted, and
// the forking stops there, so a child caught on a lock fails the test rather
// than hanging it.
TEST_F(SuiteDelivery, ChildrenForkedWhileOtherThreadsReportCanReport)
{
	constexpr int kForks = 50, kChildReports = 3, kReporters = 3;
	ts::TempDir out;
	std::string records_file = out.file("records");
	// The reader is a process of its own (the queue would fill otherwise); it
	// keeps the children's lines and stops at the reporting process's last.
	pid_t reader = fork();
	if (reader == 0) {
		FILE *f = fopen(records_file.c_str(), "w");
		for (;;) {
			auto m = reports.receive(20s);
			// The closing report is sent after the forking is over and the reporting threads are
			// joined, so the children's reports are ahead of it in the queue.
			if (!m || m->text.find("all forks made") != std::string::npos)
				break;
			// The threads' own lines are taken off the queue to make room but not kept; only the
			// children's are checked.
			if (m->text.find("child ") != std::string::npos)
				fprintf(f, "%s", m->text.c_str());
		}
		fclose(f);
		_exit(0);
	}
	ts::ProcessResult r = report_in_child(
		[] {
			std::atomic<bool> stop{false};
			std::vector<std::thread> reporters;
			for (int t = 0; t < kReporters; t++)
				reporters.emplace_back([t, &stop] {
					for (int i = 0; !stop.load(); i++)
						kiv_message(0, KIV_INFO, nullptr, 0, "thread %d report %d", t, i);
				});
			lt::ForkCount count = lt::fork_children(kForks, 10s, [](int k) {
				for (int j = 0; j < kChildReports; j++)
					kiv_message(0, KIV_INFO, nullptr, 0, "child %d report %d", k, j);
			});
			// Set only after fork_children returns, so the other threads keep reporting through
			// all the forks.
			stop.store(true);
			for (std::thread &th : reporters)
				th.join();
			kiv_message(0, KIV_INFO, nullptr, 0, "all forks made");
			printf("ended %d hung %d", count.ended, count.hung);
		},
		120s);
	waitpid(reader, nullptr, 0);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "ended " + std::to_string(kForks) + " hung 0");
	std::set<std::string> seen;
	std::regex line(R"(Diagnostic\.demotest\.0 <TS> demotest ses0 INFO: child ([0-9]+) report ([0-9])\n)");
	for (const std::string &text : lt::lines_of(ts::read_file(records_file))) {
		std::smatch match;
		std::string masked = lt::mask_stamps(text);
		ASSERT_TRUE(std::regex_match(masked, match, line)) << text;
		seen.insert(match[1].str() + "/" + match[2].str());
	}
	// Collects the absent pairs, such as " 12/1" for child 12 and report 1, so a failure tells
	// which children fell silent and at which report.
	std::string missing;
	for (int k = 0; k < kForks; k++)
		for (int j = 0; j < kChildReports; j++)
			if (seen.count(std::to_string(k) + "/" + std::to_string(j)) == 0)
				missing += " " + std::to_string(k) + "/" + std::to_string(j);
	EXPECT_EQ(missing, "") << "child/report numbers that did not arrive";
}

struct FailureCase {
	const char *name;
	// Runs in the parent before the child is started, so the key file or queue is already spoilt
	// when the child reports.
	std::function<void(ts::KeyFile &, ts::OwnedQueue &)> arrange;
	int type;
	std::string expected_err;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
	*os << c.name;
}

// Takes WithParamInterface rather than TestWithParam because SuiteDelivery already brings in
// ::testing::Test, which may be a base only once.
class DeliveryFailure : public SuiteDelivery, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeliveryFailure, WritesItsTextAndEndsWith97)
{
	const FailureCase &c = GetParam();
	c.arrange(keyfile, reports);
	ts::ProcessResult r = report_in_child([&] {
		send_ipc_msg(c.type, nullptr, 1, "lost");
		// Shows up in r.out if send_ipc_msg comes back; the empty output expected below means that
		// it ended the process instead.
		printf("returned");
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 97);
	EXPECT_EQ(r.err, c.expected_err);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(reports.count(), 0u);
}

// The texts are compared byte for byte, spelling included, so they change only together with the
// library's. In the last case the key file and queue are intact: msgsnd itself refuses a message
// type below 1, here 0, with "Invalid argument".
INSTANTIATE_TEST_SUITE_P(
	Cases, DeliveryFailure,
	::testing::Values(
		FailureCase{"MissingKeyFileFailsFtok",
			    [](ts::KeyFile &k, ts::OwnedQueue &) { unlink(k.path().c_str()); }, KIV_INFO,
			    "Diagnostic.libtest.8011 FATAL: function ftok failed (/dev/es/ses0,demotest): No such "
			    "file or directory.\n"},
		FailureCase{"NoQueueFailsMsgget", [](ts::KeyFile &, ts::OwnedQueue &q) { q.remove(); }, KIV_INFO,
			    "Diagnostic.libtest.8010 FATAL: function msgget failed (ses0,demotest): IPC message "
			    "queue not existing (No such file or directory).\n"},
		FailureCase{"TypeBelowOneFailsMsgsnd", [](ts::KeyFile &, ts::OwnedQueue &) {}, 0,
			    "Diagnostic.libtest.6050 ERROR: funcation msgsnd(ses0,demotest): IPC message not sent "
			    "(Invalid argument).\n"}),
	[](const ::testing::TestParamInfo<FailureCase> &p) { return std::string(p.param.name); });

TEST(DeliveryFailure, KeyFileThatCannotBeOpenedEndsWith97)
{
	// A socket has an identity (ftok works) but cannot be opened, even by the
	// super-user.
	ts::TempDir dir;
	std::string keyfile = dir.file("diagmond.pid");
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", keyfile.c_str());
	// bind creates the socket's file at this path, and the file stays there after the close, which
	// is what the child then tries to open.
	ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof addr), 0);
	close(s);
	// Made after the bind, since its key comes from the file at that path. The queue exists, so
	// the failure under test can only come from opening the file.
	ts::OwnedQueue reports(keyfile, 'A');
	ts::ProcessResult r = ts::run_in_child([&] {
		setenv("DIAGMOND_PIDFILE", keyfile.c_str(), 1);
		exec_by_kiv = -1;
		send_ipc_msg(KIV_INFO, nullptr, 1, "lost");
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 97);
	// "No such device or address" is the error that open gives for a socket file.
	EXPECT_EQ(r.err, "Diagnostic.libtest.8020 FATAL: Cannot open /tmp/kiv.pid; kivk may not be running (No "
			 "such device or address).\n");
	EXPECT_EQ(reports.count(), 0u);
}

}  // namespace
