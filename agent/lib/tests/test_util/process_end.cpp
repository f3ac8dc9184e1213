/*
 * The first thread to call lib_exit runs exit; other threads then wait forever, and a nested call
 * by the exiting thread ends at once through _exit.
 */
#include "process_end.h"

#include <atomic>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_ending{false};
thread_local bool t_exiting = false;

}  // namespace

void lib_exit(int status)
{
	if (t_exiting)
		_exit(status);
	if (g_ending.exchange(true)) {
		for (;;)
			pause();
	}
	t_exiting = true;
	exit(status);
}
