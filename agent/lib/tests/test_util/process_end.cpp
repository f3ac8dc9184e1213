#include "process_end.h"

#include <atomic>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_claimed{false};
std::atomic<bool> g_exiting{false};
// Constant-initialised, so a signal handler may read it.
thread_local bool t_owner = false;

// The owner's exit ends the process; this thread takes no further part.
[[noreturn]] void wait_for_the_owner()
{
	for (;;)
		pause();
}

}  // namespace

bool lib_end_claim()
{
	if (t_owner)
		return false;
	if (g_claimed.exchange(true))
		wait_for_the_owner();
	t_owner = true;
	return true;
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

void lib_exit(int status)
{
	lib_end_claim();
	// The owner back from an exit handler, or the signal thread reporting a
	// fault taken in one: the exit that runs them must not run again.
	if (g_exiting.exchange(true))
		_exit(status);
	exit(status);
}
