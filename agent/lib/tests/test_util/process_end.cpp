#include "process_end.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib_locks.h"

namespace {

// The status of a nonzero exit code that the low eight bits would turn into
// success.
constexpr int kExitWrappedToZero = 255;

std::atomic<bool> g_claimed{false};
std::atomic<bool> g_exiting{false};
// The status of the exit that has begun.
std::atomic<int> g_exit_status{0};
// Library locks held by threads that wait for the end and never let them go.
std::atomic<unsigned> g_parked_locks{0};
// Set in a child forked while another thread of the parent was inside
// exit: that thread held the C library's lock of the exit handlers, which
// the child never gets back, so the child's exit would wait on it for ever.
std::atomic<bool> g_forked_in_exit{false};
// Constant-initialised, so a signal handler may read it.
thread_local bool t_owner = false;

}  // namespace

void lib_end_park_locks(unsigned mask)
{
	if (mask != 0)
		g_parked_locks.fetch_or(mask);
}

unsigned lib_end_parked_locks()
{
	return g_parked_locks.load();
}

void lib_end_park()
{
	// The owner's own reports must not wait on a lock that this thread
	// will never give back.
	lib_end_park_locks(lib_locks_held());
	for (;;)
		pause();
}

int lib_end_try_claim()
{
	if (t_owner)
		return 0;
	if (g_claimed.exchange(true))
		return -1;
	t_owner = true;
	return 1;
}

bool lib_end_claim()
{
	int claimed = lib_end_try_claim();
	if (claimed < 0)
		lib_end_park();
	return claimed > 0;
}

bool lib_end_owned()
{
	return t_owner;
}

void lib_end_adopt()
{
	g_claimed.store(true);
	t_owner = true;
}

void lib_end_reset_in_child()
{
	g_parked_locks.store(0);
	if (t_owner)
		return;
	if (g_exiting.load())
		g_forked_in_exit.store(true);
	g_claimed.store(false);
	g_exiting.store(false);
	g_exit_status.store(0);
}

bool lib_exit_begun()
{
	return g_exiting.load();
}

void lib_exit_as_begun()
{
	_exit(g_exit_status.load());
}

int lib_exit_status(int code)
{
	// The parent sees the low eight bits; a failure whose low bits are 0
	// (256, 512, ...) would read as success there.
	int status = code & 0xff;
	return code != 0 && status == 0 ? kExitWrappedToZero : status;
}

void lib_exit(int code)
{
	int status = lib_exit_status(code);
	lib_end_claim();
	// The owner back from an exit handler, or the signal thread reporting a
	// fault taken in one: the exit that runs them must not run again.
	if (g_exiting.exchange(true))
		_exit(status);
	g_exit_status.store(status);
	if (g_forked_in_exit.load()) {
		// The exit handlers are the parent's, whose exit ran them; the
		// child's stdio locks are its own again after the fork, so what
		// it wrote is flushed.
		fflush(nullptr);
		_exit(status);
	}
	exit(status);
}
