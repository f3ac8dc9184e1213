#include "local_time.h"

#include <errno.h>
#include <pthread.h>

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

}  // namespace

bool format_local_time(time_t second, const char *format, char *out, size_t size)
{
	struct tm local;
	pthread_mutex_lock(&g_conversion_lock);
	bool converted = localtime_r(&second, &local) != nullptr;
	int saved_errno = errno;
	// strftime may look at the time zone too (for a zone name in the
	// locale's format).
	if (converted && strftime(out, size, format, &local) == 0 && size > 0)
		out[0] = '\0';
	pthread_mutex_unlock(&g_conversion_lock);
	errno = saved_errno;
	return converted;
}
