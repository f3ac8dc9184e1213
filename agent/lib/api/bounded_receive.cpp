#include "bounded_receive.h"

#include <atomic>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include "api_fork.h"
#include "thread_timer.h"

namespace {

constexpr int kPauseFirstUs = 50;
constexpr int kPauseMaxUs = 10000;

// What the wait's timer carries, so that its handler knows its own signal.
int timer_mark;
// A KIV_RECEIVE_SIGNAL from anyone else came during the blocked wait.
volatile sig_atomic_t foreign_signal;
// Held by the one thread that has the signal's action during a blocked wait.
// Another thread that waits at the same time polls instead: were two threads
// to borrow the action, the first to put back the default would leave the
// other's timer signal to end the process.
std::atomic_flag wait_owned = ATOMIC_FLAG_INIT;
// The program's action of the signal, kept by the blocked wait before it
// installs its own: a child forked meanwhile gets it back.
struct sigaction program_action;

void on_wait_signal(int, siginfo_t *info, void *)
{
	if (info == nullptr || info->si_code != SI_TIMER || info->si_value.sival_ptr != &timer_mark)
		foreign_signal = 1;
}

long long monotonic_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

ssize_t receive_now(int queue, void *record, size_t size, long type)
{
	ssize_t got;
	do
		got = msgrcv(queue, record, size, type, MSG_NOERROR | IPC_NOWAIT);
	while (got == -1 && errno == EINTR);
	return got;
}

ssize_t timed_out()
{
	errno = EAGAIN;
	return -1;
}

// Tries until a message comes, a receive fails or the deadline passes.
// Between tries: while spinning (spin_end_us > 0) the processor is only
// yielded, and at spin_end_us it gives up with ENOMSG; otherwise it pauses,
// for longer each time up to kPauseMaxUs.
ssize_t try_until(int queue, void *record, size_t size, long type, long long deadline_ms, long long spin_end_us)
{
	int pause_us = 0;
	for (;;) {
		ssize_t got = receive_now(queue, record, size, type);
		if (got >= 0 || errno != ENOMSG)
			return got;
		if (kiv_monotonic_ms() >= deadline_ms)
			return timed_out();
		if (spin_end_us > 0) {
			if (monotonic_us() >= spin_end_us) {
				errno = ENOMSG;
				return -1;
			}
			sched_yield();
			continue;
		}
		pause_us = pause_us == 0 ? kPauseFirstUs : pause_us * 2;
		if (pause_us > kPauseMaxUs)
			pause_us = kPauseMaxUs;
		usleep((useconds_t)pause_us);
	}
}

// True when the program leaves the signal to this wait: default action, and
// not blocked in the calling thread.
bool signal_free(const struct sigaction &current)
{
	if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
		return false;
	sigset_t mask;
	if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0)
		return false;
	return sigismember(&mask, KIV_RECEIVE_SIGNAL) == 0;
}

// The blocked wait; false (nothing changed, nothing received) when the timer
// or the handler cannot be had.
bool block_until(int queue, void *record, size_t size, long type, long long deadline_ms, ssize_t &got);

bool block_alone(int queue, void *record, size_t size, long type, long long deadline_ms, ssize_t &got)
{
	if (wait_owned.test_and_set(std::memory_order_acquire))
		return false;
	bool blocked = block_until(queue, record, size, type, deadline_ms, got);
	int err = errno;
	wait_owned.clear(std::memory_order_release);
	errno = err;
	return blocked;
}

bool block_until(int queue, void *record, size_t size, long type, long long deadline_ms, ssize_t &got)
{
	const int sig = KIV_RECEIVE_SIGNAL;
	struct sigaction saved;
	if (sigaction(sig, nullptr, &saved) != 0 || !signal_free(saved))
		return false;
	program_action = saved;
	struct sigaction wake;
	memset(&wake, 0, sizeof wake);
	sigemptyset(&wake.sa_mask);
	wake.sa_sigaction = on_wait_signal;
	wake.sa_flags = SA_SIGINFO;	// no SA_RESTART: msgrcv ends with EINTR
	foreign_signal = 0;
	if (sigaction(sig, &wake, nullptr) != 0)
		return false;

	timer_t timer;
	bool armed = kiv_thread_timer_start(sig, &timer_mark, deadline_ms, KIV_RECEIVE_REPEAT_MS, &timer) == 0;
	int err = 0;
	if (armed) {
		for (;;) {
			got = msgrcv(queue, record, size, type, MSG_NOERROR);
			if (got >= 0)
				break;
			err = errno;
			// Someone else's signal of this number ends the wait
			// here, to have its effect below.
			if (err != EINTR || foreign_signal)
				break;
			if (kiv_monotonic_ms() >= deadline_ms) {
				got = -1;
				err = EAGAIN;
				break;
			}
		}
		// Deleting the timer also takes away its signal if still pending.
		timer_delete(timer);
	}
	sigaction(sig, &saved, nullptr);
	if (foreign_signal)
		kill(getpid(), sig);
	errno = err;
	return armed;
}

}  // namespace

void receive_wait_reset_in_child()
{
	// The waiting thread is the parent's: its turn to block is over, and
	// the action it borrowed goes back (told from the action the child has,
	// as for the caller's writes in caller_output.cpp).
	struct sigaction now;
	if (sigaction(KIV_RECEIVE_SIGNAL, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
	    now.sa_sigaction == on_wait_signal)
		sigaction(KIV_RECEIVE_SIGNAL, &program_action, nullptr);
	foreign_signal = 0;
	wait_owned.clear(std::memory_order_relaxed);
}

extern "C" long long kiv_monotonic_ms(void)
{
	return monotonic_us() / 1000;
}

extern "C" ssize_t kiv_receive_until(int queue, void *record, size_t size, long type, long long deadline_ms)
{
	kiv_api_fork_handler_once();
	ssize_t got = try_until(queue, record, size, type, deadline_ms, monotonic_us() + KIV_RECEIVE_SPIN_US);
	if (got >= 0 || errno != ENOMSG)
		return got;
	// A wait cut short by someone else's signal that the program outlived
	// goes on polling, as does one that cannot block.
	if (block_alone(queue, record, size, type, deadline_ms, got) && (got >= 0 || errno != EINTR))
		return got;
	return try_until(queue, record, size, type, deadline_ms, 0);
}
