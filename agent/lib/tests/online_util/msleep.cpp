// msleep: a pause with millisecond resolution, made with select on no
// descriptors. It keeps nothing between calls, so threads may call it at once.
#include <stdio.h>
#include <sys/select.h>

#include "libtest.h"

namespace {

constexpr int kMillisecondsPerSecond = 1000;
constexpr long kMicrosecondsPerMillisecond = 1000;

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
	if (select(0, nullptr, nullptr, nullptr, &timeout) < 0) {
		perror("select");
		return -1;
	}
	return 0;
}
