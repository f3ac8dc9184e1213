// msleep pauses at least as long as asked, also for a second and more, whose
// microsecond count would not fit select's field. Only the lower bound is
// checked: how much longer the host lets it sleep is not this unit's concern.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libtest.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class MsleepTest : public ::testing::TestWithParam<int> {};

TEST_P(MsleepTest, PausesAtLeastAsLongAsAsked)
{
	int ms = GetParam();
	Clock::time_point start = Clock::now();
	EXPECT_EQ(msleep(ms), 0);
	EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
}

INSTANTIATE_TEST_SUITE_P(Durations, MsleepTest, ::testing::Values(0, 250, 1500),
			 [](const ::testing::TestParamInfo<int> &p) { return std::to_string(p.param) + "ms"; });

TEST(Msleep, NegativeDurationIsNoPause)
{
	EXPECT_EQ(msleep(-1), 0);
	EXPECT_EQ(msleep(-2000), 0);
}

volatile sig_atomic_t g_handled = 0;

void note_signal(int)
{
	g_handled = g_handled + 1;
}

// A signal handled while msleep waits (a message from the suite comes as
// SIGUSR2) does not end the pause: msleep sleeps on for what is left, says
// nothing, and returns 0. Another thread signals the sleeping one over and
// over until msleep returns.
TEST(Msleep, SignalDuringThePauseIsNoFailure)
{
	static constexpr int kPauseMs = 300;
	ts::ProcessResult r = ts::run_in_child([] {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = note_signal;
		sigemptyset(&sa.sa_mask);
		if (sigaction(SIGUSR2, &sa, nullptr) != 0)
			_exit(3);
		pthread_t sleeper = pthread_self();
		std::atomic<bool> done{false};
		std::thread signaller([&] {
			struct timespec gap = {0, 10 * 1000 * 1000};
			while (!done.load()) {
				pthread_kill(sleeper, SIGUSR2);
				nanosleep(&gap, nullptr);
			}
		});
		Clock::time_point start = Clock::now();
		int rc = msleep(kPauseMs);
		Clock::duration slept = Clock::now() - start;
		done = true;
		signaller.join();
		bool long_enough = slept >= std::chrono::milliseconds(kPauseMs);
		fflush(stdout);
		fflush(stderr);
		// Written on a descriptor of its own, after msleep's output.
		dprintf(1, "rc %d, %s, handled %s", rc, long_enough ? "long enough" : "cut short",
			g_handled > 1 ? "several" : "at most one");
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "rc 0, long enough, handled several");
	EXPECT_EQ(r.err, "");
}

}  // namespace
