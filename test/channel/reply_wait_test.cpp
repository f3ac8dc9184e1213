// How kiv_cmd waits for a slow reply: blocked rather than polling, within its
// time-out, and leaving the calling program's own signals and timers as they
// were.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bounded_receive.h"
#include "channel_fixture.h"
#include "control_cmd.h"
#include "keyfile.h"
#include "reply_timeout.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Long past the wait's first polling, so that the reply finds it blocked.
constexpr auto kSlowReply = 300ms;

volatile sig_atomic_t own_handler_ran;

void own_handler(int)
{
	own_handler_ran = own_handler_ran + 1;
}

// The calling thread's voluntary context switches: each time it slept.
long sleeps()
{
	std::ifstream status("/proc/thread-self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
			return atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
	return -1;
}

std::string posix_timers()
{
	std::ifstream timers("/proc/self/timers");
	return std::string(std::istreambuf_iterator<char>(timers), std::istreambuf_iterator<char>());
}

class ReplyWait : public Channel {
protected:
	// Answers the next request with "mine" after `delay`.
	std::thread answer_late(std::chrono::milliseconds delay)
	{
		return answer_with(std::string("mine") + '\0', nullptr, nullptr, delay);
	}
};

TEST_F(ReplyWait, ASlowReplyIsWaitedForBlockedAndLeavesNoTimerOrSignalBehind)
{
	std::thread kernel = answer_late(kSlowReply);
	ts::ProcessResult r = command_in_child("start", nullptr, [] { printf("%ld ", sleeps()); },
					       [] {
						       struct sigaction now;
						       sigaction(KIV_RECEIVE_SIGNAL, nullptr, &now);
						       sigset_t pending, mask;
						       sigpending(&pending);
						       sigprocmask(SIG_BLOCK, nullptr, &mask);
						       printf(" %ld default=%d pending=%d blocked=%d timers=[%s]", sleeps(),
							      now.sa_handler == SIG_DFL && (now.sa_flags & SA_SIGINFO) == 0,
							      sigismember(&pending, KIV_RECEIVE_SIGNAL),
							      sigismember(&mask, KIV_RECEIVE_SIGNAL), posix_timers().c_str());
					       });
	kernel.join();
	long before = -1, after = -1;
	char rest[256] = "";
	ASSERT_EQ(sscanf(r.out.c_str(), "%ld [mine] %ld %255[^\n]", &before, &after, rest), 3) << r.out << r.err;
	// Polling a reply that takes this long would sleep dozens of times.
	EXPECT_LE(after - before, 3) << r.out;
	EXPECT_STREQ(rest, "default=1 pending=0 blocked=0 timers=[]");
	EXPECT_EQ(r.err, "");
}

// What the calling program does with the wait's signal, and what it finds
// after a slow reply.
struct ProgramCase {
	const char *name;
	void (*prepare)();
	const char *after;	// what the check prints
};

void with_own_handler()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = own_handler;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(KIV_RECEIVE_SIGNAL, &sa, nullptr);
}

void ignoring()
{
	signal(KIV_RECEIVE_SIGNAL, SIG_IGN);
}

void blocking()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, KIV_RECEIVE_SIGNAL);
	sigprocmask(SIG_BLOCK, &set, nullptr);
}

void with_own_timer()
{
	// SIGALRM every 20 ms, its handler without SA_RESTART: the wait is
	// interrupted again and again.
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = own_handler;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval every = {{0, 20000}, {0, 20000}};
	setitimer(ITIMER_REAL, &every, nullptr);
}

void print_program_state()
{
	struct sigaction wait_signal, alarm;
	sigaction(KIV_RECEIVE_SIGNAL, nullptr, &wait_signal);
	sigaction(SIGALRM, nullptr, &alarm);
	sigset_t mask;
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	struct itimerval timer;
	getitimer(ITIMER_REAL, &timer);
	const char *action = wait_signal.sa_handler == own_handler	? "own"
			     : wait_signal.sa_handler == SIG_IGN	? "ignored"
			     : wait_signal.sa_handler == SIG_DFL	? "default"
									: "other";
	printf(" action=%s restart=%d blocked=%d alarm=%s timer=%d ran=%d", action,
	       (wait_signal.sa_flags & SA_RESTART) != 0, sigismember(&mask, KIV_RECEIVE_SIGNAL),
	       alarm.sa_handler == own_handler ? "own" : "default", timer.it_interval.tv_usec == 20000,
	       own_handler_ran > 0);
}

class ProgramState : public ReplyWait, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramState, IsKeptWhileTheReplyIsTaken)
{
	const ProgramCase &c = GetParam();
	std::thread kernel = answer_late(kSlowReply);
	ts::ProcessResult r = command_in_child("start", nullptr, c.prepare, print_program_state);
	kernel.join();
	EXPECT_EQ(r.out, std::string("[mine]") + c.after);
	EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ProgramState,
	::testing::Values(
		ProgramCase{"HandlerOfItsOwn", with_own_handler,
			    " action=own restart=1 blocked=0 alarm=default timer=0 ran=0"},
		ProgramCase{"Ignored", ignoring, " action=ignored restart=1 blocked=0 alarm=default timer=0 ran=0"},
		ProgramCase{"BlockedInTheCaller", blocking,
			    " action=default restart=0 blocked=1 alarm=default timer=0 ran=0"},
		ProgramCase{"ItsOwnTimerInterruptingTheWait", with_own_timer,
			    " action=default restart=0 blocked=0 alarm=own timer=1 ran=1"}),
	[](const ::testing::TestParamInfo<ProgramCase> &p) { return std::string(p.param.name); });

TEST_F(ReplyWait, TheWaitSignalSentByOthersHasTheEffectItWouldHave)
{
	// With the default action it ends the program, as it would without
	// the wait; with a handler of the program's own, that handler gets it.
	for (bool own : {false, true}) {
		std::thread kernel([this] { (void)queue.receive(kRequestArrives, KIV_REQUEST_TYPE); });
		ts::ProcessResult r = command_in_child(
			"start", "2",
			[own] {
				if (own)
					with_own_handler();
				// Sent to the waiting thread once it waits, by a timer
				// that is not the wait's own. (Not by a thread made
				// here: a child forked from this threaded process may
				// find the sanitizer's thread records locked.)
				struct sigevent event;
				memset(&event, 0, sizeof event);
				event.sigev_notify = SIGEV_THREAD_ID;
				event.sigev_signo = KIV_RECEIVE_SIGNAL;
				event._sigev_un._tid = gettid();
				timer_t other;
				if (timer_create(CLOCK_MONOTONIC, &event, &other) != 0)
					_exit(98);
				struct itimerspec once;
				memset(&once, 0, sizeof once);
				once.it_value.tv_nsec = std::chrono::nanoseconds(kSlowReply).count();
				if (timer_settime(other, 0, &once, nullptr) != 0)
					_exit(98);
			},
			[] { printf(" ran=%d", own_handler_ran > 0); });
		kernel.join();
		if (own) {
			EXPECT_TRUE(r.exited);
			EXPECT_EQ(r.out, "(null) ran=1");
			EXPECT_EQ(r.err, "kiv_cmd: no reply to \"start\" within 2 s\n");
		} else {
			EXPECT_FALSE(r.exited) << r.out;
			EXPECT_EQ(r.term_signal, KIV_RECEIVE_SIGNAL) << r.out << r.err;
			EXPECT_EQ(r.out, "");
		}
	}
}

TEST_F(ReplyWait, AClientStoppedPastItsDeadlineEndsOnceContinued)
{
	// The deadline passes while the client is stopped in its wait; once it
	// runs again the wait ends with the time-out, it does not block on.
	std::thread kernel([this] {
		auto request = queue.receive(kRequestArrives, KIV_REQUEST_TYPE);
		if (!request)
			return;
		pid_t client = 0;
		size_t zero = request->text.find('\0');
		if (zero == std::string::npos || sscanf(request->text.c_str() + zero + 1, "#%d:", &client) != 1)
			return;
		std::this_thread::sleep_for(kSlowReply);
		kill(client, SIGSTOP);
		std::this_thread::sleep_for(1500ms);
		kill(client, SIGCONT);
	});
	ts::ProcessResult r = command_in_child("start", "1");
	kernel.join();
	EXPECT_TRUE(r.exited) << "timed out: " << r.timed_out;
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: no reply to \"start\" within 1 s\n");
}

}  // namespace
