#include "run_id.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long kMicrosPerSecond = 1000000;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The instant of the last id made, in microseconds since the epoch: a clock
// that stands still or steps back still gives a later id.
long long g_last_us = 0;

}  // namespace

void run_id_make(char *buf, size_t size)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	long long us = (long long)now.tv_sec * kMicrosPerSecond + now.tv_nsec / 1000;
	pthread_mutex_lock(&g_lock);
	if (us <= g_last_us)
		us = g_last_us + 1;
	g_last_us = us;
	pthread_mutex_unlock(&g_lock);

	time_t seconds = (time_t)(us / kMicrosPerSecond);
	struct tm utc;
	gmtime_r(&seconds, &utc);
	char stamp[24];
	strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
	snprintf(buf, size, "%s.%06lldZ-%ld", stamp, us % kMicrosPerSecond, (long)getpid());
}

bool run_id_valid(const char *id)
{
	size_t len = 0;
	for (; id[len] != '\0'; len++) {
		unsigned char c = (unsigned char)id[len];
		if (len + 1 >= RUN_ID_SIZE || !(isascii(c) && (isalnum(c) || c == '.' || c == '-' || c == '_')))
			return false;
	}
	return len > 0 && id[0] != '.';
}
