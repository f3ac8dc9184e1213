// A test program ended by several threads at once, by test_end while other
// threads report, and reporting after test_end: clean_up runs once and whole,
// the first ending's status stands, and nothing the library still uses is
// gone before the process is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>
#include <ostream>

#include "libtest.h"
#include "library_fixture.h"
#include "process_end.h"
#include "test_program_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

class ProcessEnd : public TestProgramFixture {
protected:
	void SetUp() override { suite.add_catalogue("mytest", "$set 1\n1 my text\n"); }

	ts::ProcessResult run(const std::vector<std::string> &args, const std::string &mode,
			      std::vector<std::string> env = {})
	{
		ts::ProgramOptions o = options(mode, std::move(env));
		o.timeout = 20s;
		return ts::run_program(argv(args), o);
	}
};

size_t count_of(const std::string &text, const std::string &piece)
{
	size_t n = 0;
	for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
		n++;
	return n;
}

std::string describe(const ts::ProcessResult &r)
{
	return "exited " + std::to_string(r.exited) + " status " + std::to_string(r.exit_code) + " signal " +
	       std::to_string(r.term_signal) + " timed out " + std::to_string(r.timed_out) + "\nout: " + r.out +
	       "err: " + r.err;
}

// The "(run_on_error message N)" numbers of the delivered lines, in the order
// of the lines.
std::vector<int> run_on_error_numbers(const std::string &err)
{
	std::vector<int> numbers;
	const std::string mark = "(run_on_error message ";
	for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1))
		numbers.push_back(atoi(err.c_str() + at + mark.size()));
	return numbers;
}

// Under run-on-error, two threads report ERRORs at once until the error
// limit ends the process: each report carries the count it made, so the
// lines say 1, 2 and 3 once each, and none that was counted is lost to the
// end. Repeated, since the threads meet differently each time.
TEST_F(ProcessEnd, ErrorsFromTwoThreadsEachCarryTheirOwnCount)
{
	for (int round = 0; round < 150; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ts::ProcessResult r = run({"-r"}, "errors_from_two_threads");
		ASSERT_TRUE(r.exited) << describe(r);
		EXPECT_EQ(r.exit_code, 93) << describe(r);
		std::vector<int> numbers = run_on_error_numbers(r.err);
		std::sort(numbers.begin(), numbers.end());
		EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3})) << describe(r);
		EXPECT_EQ(count_of(r.err, " ERROR: error of thread "), 3u) << describe(r);
		if (HasFailure())
			return;
	}
}

// A child forked while another thread ends the process (its clean_up runs)
// reports and ends by itself through test_end, with its own status: the end
// that the parent began is the parent's.
class ForkWhileEnding : public ProcessEnd, public ::testing::WithParamInterface<const char *> {};

TEST_P(ForkWhileEnding, ChildReportsAndEndsWithItsOwnStatus)
{
	ts::ProcessResult r = run({}, GetParam(), {"HOOK_CLEAN_UP_SLEEP_MS=5000"});
	ASSERT_TRUE(r.exited) << describe(r);
	EXPECT_NE(r.out.find("child status 0\n"), std::string::npos) << describe(r);
	EXPECT_EQ(count_of(r.err, " INFO: report of the child\n"), 1u) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkWhileEnding,
			 ::testing::Values("fork_while_reporting_ends", "fork_while_interrupt_ends"));

// An interrupt taken by a thread while it converts the local time of its
// report's time stamp (each conversion takes 900 ms here) ends the process
// through clean_up, which forks a shell: that thread is never left waiting
// for the end inside the conversion, where it would hold what the fork needs.
TEST_F(ProcessEnd, InterruptWhileAThreadConvertsItsTimeStampEndsTheProcess)
{
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ts::ProcessResult r = run({}, "interrupt_while_converting",
					  {"HOOK_LOCALTIME_SLEEP_MS=900", "HOOK_CLEAN_UP_SYSTEM=true"});
		ASSERT_TRUE(r.exited) << describe(r);
		EXPECT_EQ(r.exit_code, 98) << describe(r);
		EXPECT_EQ(count_of(r.out, "hook clean_up\n"), 1u) << describe(r);
		if (HasFailure())
			return;
	}
}

// A child that clean_up forks on the library's signal thread (which takes
// no signals) has the program's signal mask: SIGINT and SIGHUP take their
// default actions there, like SIGTERM.
class ForkFromCleanUp : public ProcessEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ForkFromCleanUp, ChildIsEndedBySignal)
{
	int sig = GetParam();
	ts::ProcessResult r = run({}, "interrupt", {"HOOK_CLEAN_UP_FORK_SIGNAL=" + std::to_string(sig)});
	ASSERT_TRUE(r.exited) << describe(r);
	EXPECT_EQ(r.exit_code, 98) << describe(r);
	EXPECT_NE(r.out.find("fork child signal " + std::to_string(sig) + "\n"), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForkFromCleanUp, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
			 [](const ::testing::TestParamInfo<int> &p) { return "signal" + std::to_string(p.param); });

// Threads that end the process while clean_up runs (it takes 300 ms and
// reports), or an interrupt that comes meanwhile: clean_up runs once, to its
// end, its report goes out once, and the status is that of the first ending.
struct TogetherCase {
	const char *mode;
	int status;
};

void PrintTo(const TogetherCase &c, std::ostream *os)
{
	*os << c.mode;
}

class EndingTogether : public ProcessEnd, public ::testing::WithParamInterface<TogetherCase> {};

TEST_P(EndingTogether, CleanUpRunsOnceAndWholeAndTheFirstStatusStands)
{
	const TogetherCase &c = GetParam();
	for (int round = 0; round < 3; round++) {
		ts::ProcessResult r = run({}, c.mode, {"HOOK_CLEAN_UP_SLEEP_MS=300", "HOOK_CLEAN_UP_REPORTS=1"});
		ASSERT_TRUE(r.exited) << describe(r);
		EXPECT_EQ(r.exit_code, c.status) << describe(r);
		EXPECT_EQ(r.out, "hook clean_up\nhook clean_up done\n") << describe(r);
		EXPECT_EQ(count_of(r.err, " INFO: report of clean_up\n"), 1u) << describe(r);
		EXPECT_EQ(count_of(r.err, "Stopped"), 0u) << describe(r);
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, EndingTogether,
			 ::testing::Values(TogetherCase{"end_together", 93}, TogetherCase{"end_after_first", 91},
					   TogetherCase{"end_then_interrupt", 91}),
			 [](const ::testing::TestParamInfo<TogetherCase> &p) { return std::string(p.param.mode); });

// A child forked while another thread of its parent delivers a counted
// report ends at once: that thread is not in the child, and its report is
// not the child's to wait for.
TEST(ForkedChildEnd, DoesNotWaitForTheParentsOtherThreadsReports)
{
	ts::ProcessResult r = ts::run_in_child([] {
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull < 0 || dup2(devnull, STDERR_FILENO) < 0)
			_exit(2);
		std::atomic<bool> stop{false};
		std::thread reporter([&] {
			while (!stop.load())
				kiv_message(0, KIV_ERROR, nullptr, 0, "%s", "counted");
		});
		double worst = 0;
		for (int i = 0; i < 5; i++) {
			auto started = std::chrono::steady_clock::now();
			pid_t child = fork();
			if (child == 0)
				kiv_message(1, KIV_DEBUG, nullptr, 0, "%s", "ends the child");
			waitpid(child, nullptr, 0);
			worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
		}
		stop.store(true);
		reporter.join();
		printf("worst=%.3f", worst);
	}, 60s);
	ASSERT_TRUE(r.exited) << r.err;
	// The children's clean_up writes to the same output: the figure follows
	// its mark. The wait for other threads' reports lasts 2 s at most; a
	// child ends in milliseconds.
	size_t mark = r.out.rfind("worst=");
	ASSERT_NE(mark, std::string::npos) << r.out;
	EXPECT_LT(atof(r.out.c_str() + mark + 6), 1.5) << r.out;
}

// The write end of the pipe on which a child forked while its parent exits
// tells how it went: 'r' when it has reported, 'h' when it had not ended
// 3 s later.
int g_child_outcome_fd = -1;

void on_child_alarm(int)
{
	if (write(g_child_outcome_fd, "h", 1) != 1) {
		// The test then counts a child too few, which fails it as well.
	}
	_exit(9);
}

std::atomic<bool> g_forking{false};
std::atomic<bool> g_forks_made{false};
pid_t g_exiting_parent = 0;

// Waits in the parent until cond holds (10 s at most); returns at once in a
// child.
void wait_in_parent(const std::atomic<bool> &cond)
{
	for (int ms = 0; ms < 10000 && getpid() == g_exiting_parent && !cond.load(); ms++)
		usleep(1000);
}

// The exit handlers, in the order the exit runs them: the first waits until
// the forks begin, many do nothing (the exit goes from one to the next under
// the C library's lock of its handlers), the last keeps the exit going until
// the forks are made.
void wait_for_forking_at_exit()
{
	wait_in_parent(g_forking);
}

void do_nothing_at_exit() {}

void wait_for_the_forks_at_exit()
{
	wait_in_parent(g_forks_made);
}

// A child forked while another thread of its parent is inside exit (it runs
// the program's exit handlers) reports and ends through test_end: the
// exit that its parent was running is not the child's to wait for. One thread
// forks again and again while the other exits; each child has 3 s to end.
TEST(ForkedChildEnd, ChildForkedWhileItsParentExitsEndsThroughTestEnd)
{
	int outcome[2];
	ASSERT_EQ(pipe(outcome), 0);
	ts::ProcessResult r = ts::run_in_child([&] {
		close(outcome[0]);
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull < 0 || dup2(devnull, STDERR_FILENO) < 0)
			_exit(2);
		g_exiting_parent = getpid();
		atexit(wait_for_the_forks_at_exit);
		for (int i = 0; i < 200000; i++)
			atexit(do_nothing_at_exit);
		atexit(wait_for_forking_at_exit);
		std::thread forker([&] {
			while (!lib_exit_begun()) {
			}
			g_forking.store(true);
			for (int k = 0; k < 20; k++) {
				pid_t child = fork();
				if (child == 0) {
					g_child_outcome_fd = outcome[1];
					signal(SIGALRM, on_child_alarm);
					alarm(3);
					kiv_message(0, KIV_INFO, nullptr, 0, "%s", "report of the child");
					if (write(outcome[1], "r", 1) != 1)
						_exit(8);
					test_end();
				}
			}
			g_forks_made.store(true);
		});
		forker.detach();
		test_end();
	}, 30s);
	close(outcome[1]);
	// Every child holds the write end until it ends.
	std::string told;
	struct pollfd readable = {outcome[0], POLLIN, 0};
	char buf[256];
	ssize_t got = 0;
	while (poll(&readable, 1, 15000) == 1 && (got = read(outcome[0], buf, sizeof buf)) > 0)
		told.append(buf, (size_t)got);
	bool all_ended = got == 0;
	close(outcome[0]);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_TRUE(all_ended);
	EXPECT_GT(count_of(told, "r"), 0u);
	EXPECT_EQ(count_of(told, "h"), 0u) << count_of(told, "r") << " children reported";
}

TEST_F(ProcessEnd, TestEndFromFourThreadsEndsOnce)
{
	for (int round = 0; round < 20; round++) {
		ts::ProcessResult r = run({"-v"}, "end_twice");
		ASSERT_TRUE(r.exited) << describe(r);
		EXPECT_EQ(r.exit_code, 0) << describe(r);
		EXPECT_EQ(count_of(r.err, "mytest Stopped successfully."), 2u) << describe(r);	// text and value list
		EXPECT_EQ(r.out, "") << describe(r);
		if (HasFailure())
			return;
	}
}

TEST_F(ProcessEnd, TestEndWhileOtherThreadsReportPasses)
{
	const std::string last = "mytest Stopped successfully.||mytest Stopped successfully.\n";
	for (int round = 0; round < 30; round++) {
		ts::ProcessResult r = run({"-v"}, "end_while_reporting");
		ASSERT_TRUE(r.exited) << describe(r);
		EXPECT_EQ(r.exit_code, 0) << describe(r);
		std::vector<std::string> lines = lt::lines_of(r.err);
		ASSERT_FALSE(lines.empty()) << describe(r);
		EXPECT_EQ(lines.back(), last) << describe(r);
		if (HasFailure())
			return;
	}
}

TEST_F(ProcessEnd, ReportsFromAnExitHandlerAfterTestEndGoOut)
{
	ts::ProcessResult r = run({"-v"}, "report_at_exit");
	ASSERT_TRUE(r.exited) << describe(r);
	EXPECT_EQ(r.exit_code, 0) << describe(r);
	std::vector<std::string> lines = lt::lines_of(lt::mask_stamps(r.err));
	ASSERT_EQ(lines.size(), 4u) << describe(r);
	EXPECT_EQ(lines[1], "mytest Stopped successfully.||mytest Stopped successfully.\n");
	EXPECT_EQ(lines[2], "Diagnostic.mytest.1 <TS> mytest unknown_device INFO: my text\n");
	EXPECT_EQ(lines[3], "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: from an exit handler\n");
}

// Endings that meet a lock, a fault or a second test_end: the process ends
// within the time limit with the status given, clean_up runs once, and the
// piece of standard error shows as often as given.
struct BoundCase {
	const char *name;
	const char *mode;
	std::vector<std::string> args;
	std::vector<std::string> env;
	int status;
	const char *out;
	const char *err_piece;
	size_t err_count;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
	*os << c.name;
}

class EndingBound : public ProcessEnd, public ::testing::WithParamInterface<BoundCase> {};

const char *const kWholeCleanUp = "hook clean_up\nhook clean_up done\n";

TEST_P(EndingBound, EndsInTimeWithCleanUpOnce)
{
	const BoundCase &c = GetParam();
	ts::ProgramOptions o = options(c.mode, c.env);
	o.timeout = 10s;
	ts::ProcessResult r = ts::run_program(argv(c.args), o);
	ASSERT_TRUE(r.exited) << describe(r);
	EXPECT_EQ(r.exit_code, c.status) << describe(r);
	EXPECT_EQ(r.out, c.out) << describe(r);
	EXPECT_EQ(count_of(r.err, c.err_piece), c.err_count) << describe(r);
}

const std::vector<std::string> kSlowReportingCleanUp = {"HOOK_CLEAN_UP_SLEEP_MS=300", "HOOK_CLEAN_UP_REPORTS=1"};

INSTANTIATE_TEST_SUITE_P(
	Cases, EndingBound,
	::testing::Values(
		// Another thread waits for the end holding the delivery lock, after
		// a delivery failure (no report queue) or an interrupt taken inside
		// delivery; clean_up's report still goes on. With no queue it fails
		// too: that delivery failure ends the process, in clean_up, with 97.
		BoundCase{"DeliveryFailureOfAnotherThread", "fail_in_delivery_after_end", {"-s"},
			  kSlowReportingCleanUp, 97, "hook clean_up\n", "IPC message queue not existing", 2},
		BoundCase{"InterruptInsideDeliveryOfAnotherThread", "interrupt_in_delivery_after_end", {},
			  kSlowReportingCleanUp, 91, kWholeCleanUp, " INFO: report of clean_up\n", 1},
		// An interrupt made the signal thread wait for the owner; clean_up
		// then faults, and the fault is reported.
		BoundCase{"FaultInCleanUpAfterAnInterrupt", "interrupt_after_end", {},
			  {"HOOK_CLEAN_UP_SLEEP_MS=300", "HOOK_CLEAN_UP_FAULT=1"}, 111, "hook clean_up\n",
			  "\"segmentation violation(11)\"\n", 1},
		// The ending report is made inside the delivery lock; clean_up's
		// report does not wait on it.
		BoundCase{"EndingInsideTheDeliveryLock", "end_in_delivery", {}, kSlowReportingCleanUp, 91,
			  kWholeCleanUp, " INFO: report of clean_up\n", 1},
		// An exit handler calls test_end: the final report is made once
		// (its text and its value list).
		BoundCase{"TestEndFromAnExitHandler", "test_end_at_exit", {"-v"}, {}, 0, "",
			  "mytest Stopped successfully.", 2}),
	[](const ::testing::TestParamInfo<BoundCase> &p) { return std::string(p.param.name); });

}  // namespace
