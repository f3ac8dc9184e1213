/*
 * Creates a timer aimed at the calling thread, then arms it with an absolute deadline.
 */
#include "thread_timer.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

extern "C" int kiv_thread_timer_start(int sig, void *mark, long long deadline_ms, long repeat_ms, timer_t *timer)
{
	struct sigevent event;
	memset(&event, 0, sizeof event);
	event.sigev_notify = SIGEV_THREAD_ID;
	event.sigev_signo = sig;
	event.sigev_value.sival_ptr = mark;
	event._sigev_un._tid = gettid();
	if (timer_create(CLOCK_MONOTONIC, &event, timer) != 0)
		return -1;
	struct itimerspec when;
	memset(&when, 0, sizeof when);
	when.it_value.tv_sec = (time_t)(deadline_ms / 1000);
	when.it_value.tv_nsec = (long)(deadline_ms % 1000) * 1000000;
	// The seconds stay 0, so repeat_ms must be below 1000: 250 gives 250000000 ns, and 0 fires
	// just once.
	when.it_interval.tv_nsec = repeat_ms * 1000000;
	if (timer_settime(*timer, TIMER_ABSTIME, &when, nullptr) != 0) {
		// Kept because timer_delete may change errno.
		int err = errno;
		timer_delete(*timer);
		errno = err;
		return -1;
	}
	return 0;
}
