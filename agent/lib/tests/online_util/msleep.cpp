// msleep: a pause with millisecond resolution, made with select on no
// descriptors. It keeps nothing between calls, so threads may call it at once.
#include <errno.h>
#include <stdio.h>
#include <sys/select.h>
#include <time.h>

#include "libtest.h"

namespace {

constexpr int kMillisecondsPerSecond = 1000;
constexpr long kMicrosecondsPerMillisecond = 1000;
constexpr long kNanosecondsPerMicrosecond = 1000;
constexpr long kNanosecondsPerSecond = 1000000000L;

// The time left until deadline on the monotonic clock, rounded up to whole
// microseconds so that the pause never ends early; false when none is left
// (or the clock cannot be read: the pause then ends).
bool time_left(const struct timespec &deadline, struct timeval *left)
{
	struct timespec now;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return false;
	long long ns = (long long)(deadline.tv_sec - now.tv_sec) * kNanosecondsPerSecond +
		       (deadline.tv_nsec - now.tv_nsec);
	if (ns <= 0)
		return false;
	long long us = (ns + kNanosecondsPerMicrosecond - 1) / kNanosecondsPerMicrosecond;
	left->tv_sec = (time_t)(us / (kMillisecondsPerSecond * kMicrosecondsPerMillisecond));
	left->tv_usec = (suseconds_t)(us % (kMillisecondsPerSecond * kMicrosecondsPerMillisecond));
	return true;
}

}  // namespace

extern "C" int msleep(int ms)
{
	// There is no time to wait back: a negative duration is no pause.
	if (ms < 0)
		return 0;

	// Whole seconds go into their own field: a microsecond field of a million
	// or more is refused by some systems, and every duration must sleep as
	// asked.
	struct timeval timeout;
	timeout.tv_sec = ms / kMillisecondsPerSecond;
	timeout.tv_usec = (suseconds_t)(ms % kMillisecondsPerSecond) * kMicrosecondsPerMillisecond;

	// A signal (a message from the suite, say) cuts the wait short: that is
	// no failure, and the pause goes on for what is left of it, measured on
	// the monotonic clock so that a change of the host's time neither
	// stretches nor shortens it.
	struct timespec deadline;
	bool have_deadline = clock_gettime(CLOCK_MONOTONIC, &deadline) == 0;
	if (have_deadline) {
		deadline.tv_sec += timeout.tv_sec;
		deadline.tv_nsec += (long)timeout.tv_usec * kNanosecondsPerMicrosecond;
		if (deadline.tv_nsec >= kNanosecondsPerSecond) {
			deadline.tv_sec++;
			deadline.tv_nsec -= kNanosecondsPerSecond;
		}
	}
	while (select(0, nullptr, nullptr, nullptr, &timeout) < 0) {
		if (errno != EINTR || !have_deadline) {
			perror("select");
			return -1;
		}
		if (!time_left(deadline, &timeout))
			break;
	}
	return 0;
}
