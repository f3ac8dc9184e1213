/*
 * A receive from a message queue that blocks until a message comes or a
 * deadline passes: what a client of the kernel waits for a reply with.
 *
 * A reply usually comes within microseconds; the wait first polls for a short
 * while (KIV_RECEIVE_SPIN_US), yielding the processor between tries. Then it
 * blocks in msgrcv, bounded by a POSIX timer of its own (CLOCK_MONOTONIC)
 * that raises KIV_RECEIVE_SIGNAL in the waiting thread only (SIGEV_THREAD_ID)
 * at the deadline and every KIV_RECEIVE_REPEAT_MS after it, so that a signal
 * that comes just before the thread enters msgrcv (a stopped process that is
 * continued late) cannot leave it blocked. The signal's handler does nothing;
 * it is installed without SA_RESTART, so that msgrcv ends with EINTR.
 *
 * What the caller's program keeps (programs that link the library may use
 * signals and timers of their own):
 * - The timer exists only during one blocked wait and is deleted before the
 *   call returns (with it any of its signals still pending).
 * - KIV_RECEIVE_SIGNAL's action and the calling thread's signal mask are
 *   changed only during the blocked wait and are put back before the call
 *   returns. A thread of the program must not change that signal's action
 *   while another waits here.
 * - One thread at a time blocks; a thread that waits while another blocks
 *   polls as below.
 * - When the program has an action of its own for KIV_RECEIVE_SIGNAL (a
 *   handler, or it is ignored), or the calling thread blocks it, the wait
 *   does not block: it polls with pauses that grow from 50 us to 10 ms, and
 *   the program's action and mask are never touched.
 * - A KIV_RECEIVE_SIGNAL that someone else sends during the blocked wait is
 *   sent again to the process once the default action is back, so that it
 *   has the effect it would have had (when it reaches the waiting thread the
 *   wait ends at once for that; when another thread takes it, the wait ends
 *   at its reply or its deadline first).
 * - Any other signal that interrupts the wait runs the program's handler as
 *   usual; the wait then goes on until its deadline.
 */
#ifndef KIV_BOUNDED_RECEIVE_H
#define KIV_BOUNDED_RECEIVE_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_RECEIVE_SIGNAL SIGRTMAX
enum { KIV_RECEIVE_SPIN_US = 100, KIV_RECEIVE_REPEAT_MS = 10 };

/*
 * msgrcv(queue, record, size, type, MSG_NOERROR) that gives up at
 * deadline_ms (CLOCK_MONOTONIC, milliseconds; kiv_monotonic_ms). Returns
 * what msgrcv returns; -1 with errno EAGAIN when the deadline passed first,
 * -1 with msgrcv's errno on any other failure.
 */
ssize_t kiv_receive_until(int queue, void *record, size_t size, long type, long long deadline_ms);

/* The monotonic clock in milliseconds. */
long long kiv_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#endif
