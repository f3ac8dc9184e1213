#include "caller_output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "api_fork.h"
#include "bounded_receive.h"
#include "thread_timer.h"

namespace {

// Raised in the writing thread by the write's own timer: its handler does
// nothing, and is installed without SA_RESTART, so a blocked write ends with
// EINTR.
const int kWakeSignal = KIV_CALLER_WAKE_SIGNAL;
// After the deadline the timer repeats, so that a signal that came just
// before the write began cannot leave it blocked.
constexpr long kRepeatMs = 10;

struct caller_stream {
	int fd;
	bool stalled;
};

caller_stream out_stream = {STDOUT_FILENO, false};
caller_stream err_stream = {STDERR_FILENO, false};
// One write at a time borrows the signal's action.
pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
// The program's action of the signal, kept by the write that borrows it
// before it installs its own: a child forked meanwhile gets it back.
struct sigaction program_action;

void on_wake(int) {}

// Without a timer (the caller's limit on pending signals leaves none to
// make): each piece waits for room in poll, and is no more than a pipe with
// room takes without blocking.
void write_polling(caller_stream *s, const char *buf, size_t size, long long deadline_ms)
{
	size_t done = 0;
	while (done < size) {
		long long left = deadline_ms - kiv_monotonic_ms();
		struct pollfd p = {s->fd, POLLOUT, 0};
		int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
		if (ready == -1 && errno == EINTR)
			continue;
		if (ready <= 0 || (p.revents & POLLOUT) == 0) {
			s->stalled = ready == 0;
			return;
		}
		size_t piece = size - done < PIPE_BUF ? size - done : PIPE_BUF;
		ssize_t n = write(s->fd, buf + done, piece);
		if (n > 0)
			done += (size_t)n;
		else if (n != -1 || errno != EINTR)
			return;
	}
}

// Writes all of buf unless the descriptor takes nothing more before the
// deadline, or fails.
void write_until(caller_stream *s, const char *buf, size_t size, long long deadline_ms)
{
	struct sigaction wake, saved;
	memset(&wake, 0, sizeof wake);
	sigemptyset(&wake.sa_mask);
	wake.sa_handler = on_wake;
	if (sigaction(kWakeSignal, nullptr, &saved) != 0)
		return;
	program_action = saved;
	if (sigaction(kWakeSignal, &wake, nullptr) != 0)
		return;
	timer_t timer;
	if (kiv_thread_timer_start(kWakeSignal, nullptr, deadline_ms, kRepeatMs, &timer) == 0) {
		size_t done = 0;
		while (done < size) {
			ssize_t n = write(s->fd, buf + done, size - done);
			if (n > 0) {
				done += (size_t)n;
				continue;
			}
			if (n == -1 && errno == EINTR && kiv_monotonic_ms() < deadline_ms)
				continue;
			s->stalled = n == -1 && errno == EINTR;
			break;
		}
		timer_delete(timer);
	} else {
		write_polling(s, buf, size, deadline_ms);
	}
	sigaction(kWakeSignal, &saved, nullptr);
}

ssize_t bounded_write(void *cookie, const char *buf, size_t size)
{
	caller_stream *s = static_cast<caller_stream *>(cookie);
	pthread_mutex_lock(&write_lock);
	if (!s->stalled)
		write_until(s, buf, size, kiv_monotonic_ms() + CALLER_OUTPUT_WAIT_MS);
	pthread_mutex_unlock(&write_lock);
	// What the caller did not take is dropped: the stream goes on.
	return (ssize_t)size;
}

FILE *bounded_stream(caller_stream *s, int mode)
{
	cookie_io_functions_t io;
	memset(&io, 0, sizeof io);
	io.write = bounded_write;
	FILE *f = fopencookie(s, "w", io);
	if (f != nullptr)
		setvbuf(f, nullptr, mode, BUFSIZ);
	return f;
}

}  // namespace

void caller_output_reset_in_child()
{
	// The parent's writer is not here to put the action back. A fork is not
	// one moment for a thread that goes on: the child may have the actions
	// from before the writer gave the signal back and the memory from
	// after, so the action it has, not a mark, tells whether it is
	// borrowed. program_action was kept before the borrowing began.
	struct sigaction now;
	if (sigaction(kWakeSignal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
	    now.sa_handler == on_wake)
		sigaction(kWakeSignal, &program_action, nullptr);
	pthread_mutex_init(&write_lock, nullptr);
}

void caller_output_bound(void)
{
	kiv_api_fork_handler_once();
	FILE *out = bounded_stream(&out_stream, _IOLBF);
	FILE *err = bounded_stream(&err_stream, _IONBF);
	// Without them the launcher writes as before.
	if (out != nullptr)
		stdout = out;
	if (err != nullptr)
		stderr = err;
}
