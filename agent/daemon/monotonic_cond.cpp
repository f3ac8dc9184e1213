/*
 * Builds the condition variable through a temporary attribute object; callers must compute their
 * pthread_cond_timedwait deadlines from CLOCK_MONOTONIC, or waits end at the wrong time.
 */
#include "monotonic_cond.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

int monotonic_cond_init(pthread_cond_t *cond, char *err, size_t errlen)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	int rc = pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
	if (rc != 0) {
		snprintf(err, errlen, "pthread_cond_init: %s", strerror(rc));
		return -1;
	}
	return 0;
}
