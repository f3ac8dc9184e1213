/*
 * Condition variables whose timed waits count on the monotonic clock, so
 * that a change of the wall clock neither shortens nor stretches a bound.
 */
#ifndef DIAGMOND_MONOTONIC_COND_H
#define DIAGMOND_MONOTONIC_COND_H

#include <pthread.h>
#include <stddef.h>

/* 0, or -1 with the reason in err. */
int monotonic_cond_init(pthread_cond_t *cond, char *err, size_t errlen);

#endif
