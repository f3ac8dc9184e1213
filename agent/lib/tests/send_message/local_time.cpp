#include "local_time.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

namespace {

pthread_mutex_t g_conversion_lock = PTHREAD_MUTEX_INITIALIZER;

void take_for_fork()
{
	pthread_mutex_lock(&g_conversion_lock);
}

void give_back_after_fork()
{
	pthread_mutex_unlock(&g_conversion_lock);
}

struct ForkHandlers {
	ForkHandlers() { pthread_atfork(take_for_fork, give_back_after_fork, give_back_after_fork); }
} g_fork_handlers;

// The interrupts after which the library's handler keeps the receiving
// thread waiting for the end of the process (signal_relay.cpp). Blocked for
// the conversion, they are taken once it is over: a thread left waiting
// inside it would keep this lock, which every later fork waits for, and the
// C library's own time zone lock.
void block_interrupts(sigset_t *old)
{
	sigset_t interrupts;
	sigemptyset(&interrupts);
	sigaddset(&interrupts, SIGINT);
	sigaddset(&interrupts, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &interrupts, old);
}

}  // namespace

bool format_local_time(time_t second, const char *format, char *out, size_t size)
{
	struct tm local;
	sigset_t old_mask;
	block_interrupts(&old_mask);
	pthread_mutex_lock(&g_conversion_lock);
	bool converted = localtime_r(&second, &local) != nullptr;
	int saved_errno = errno;
	// strftime may look at the time zone too (for a zone name in the
	// locale's format).
	if (converted && strftime(out, size, format, &local) == 0 && size > 0)
		out[0] = '\0';
	pthread_mutex_unlock(&g_conversion_lock);
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
	errno = saved_errno;
	return converted;
}
