/*
 * What the kiv.prom that an earlier agent left says of the last run and of
 * each test's last run: a collector alerts on a failed or long-past last run
 * and on a test whose last run failed, so a new agent goes on from those
 * gauges instead of starting without any. The file may be damaged or written
 * by someone else: it is read up to a bound, only whole lines of the agent's
 * own form count, names are bounded and unescaped strictly, and a value is
 * taken only when the whole rest of its line is one finite number.
 */
#ifndef DIAGMOND_PROM_PREVIOUS_H
#define DIAGMOND_PROM_PREVIOUS_H

#include "report_fields.h"

enum { PROM_PREVIOUS_TESTS_MAX = 512 };	/* as many as the file can show */

struct prom_previous_test {
	char name[REPORT_NAME_MAX + 1];
	int passed;
	double seconds;
};

struct prom_previous {
	int have_last_run;	/* the three figures below were all there */
	int last_run_passed;
	double last_run_end;	/* Unix time */
	double last_run_seconds;
	int run_active;		/* a run went when the file was written */
	int test_count;		/* tests with both their last success and duration */
	struct prom_previous_test *tests;	/* malloc'd; NULL when none */
};

/* Reads file_name in the folder dir_fd when it is a regular file of root's;
 * what is not there (or not well-formed) is left 0. */
void prom_previous_read(int dir_fd, const char *file_name, struct prom_previous *p);

/* Frees what prom_previous_read took. */
void prom_previous_free(struct prom_previous *p);

#endif
