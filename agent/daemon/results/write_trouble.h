/*
 * What the agent's log says of a results stream that cannot be written (a
 * full disk, the file-size limit): one line when writing starts to fail,
 * and one with the count of the lines lost when a write works again or the
 * stream is closed, not a line for every line lost. Not thread-safe: the
 * caller serialises.
 */
#ifndef DIAGMOND_WRITE_TROUBLE_H
#define DIAGMOND_WRITE_TROUBLE_H

#include <stdbool.h>
#include <stddef.h>

enum { WRITE_TROUBLE_ERR_MAX = 512 };

struct write_trouble {
	bool failing;
	unsigned long lost;			/* lines lost since it began */
	char first_err[WRITE_TROUBLE_ERR_MAX];	/* why the first write failed */
};

/* A write failed as err says and lost that many lines. */
void write_trouble_failed(struct write_trouble *t, const char *err, unsigned long lost);

/* A write worked (or the stream is closed): the count, when lines were lost. */
void write_trouble_over(struct write_trouble *t);

/* The count, when lines were lost, as write_trouble_over says it; but when
 * the log cannot take it either, it is kept (false) for a later try, and
 * goes to syslog only with the line that the log takes. */
bool write_trouble_count(struct write_trouble *t);

#endif
