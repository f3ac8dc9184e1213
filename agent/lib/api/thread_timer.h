/*
 * A deadline for one blocking call of the calling thread: a POSIX timer
 * (CLOCK_MONOTONIC) that raises a signal in that thread only
 * (SIGEV_THREAD_ID) at the deadline and every repeat_ms after it, so that a
 * signal that came just before the thread entered the call cannot leave it
 * blocked. With a handler installed without SA_RESTART the call ends with
 * EINTR. Deleting the timer also takes away its signal if still pending.
 */
#ifndef KIV_THREAD_TIMER_H
#define KIV_THREAD_TIMER_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arms *timer for sig, carrying mark as its value; deadline_ms on the
 * monotonic clock in milliseconds (kiv_monotonic_ms). 0, or -1 with errno
 * set and no timer left. */
int kiv_thread_timer_start(int sig, void *mark, long long deadline_ms, long repeat_ms, timer_t *timer);

#ifdef __cplusplus
}
#endif

#endif
