/*
 * kiv.prom's tests, each with its series, in a table of METRICS_TESTS_MAX.
 * A row carried over from an earlier agent's file holds only the test's last
 * success and duration. Each time a run of this agent updates a row, the row
 * moves behind every other row. So the rows are, in order, the carried ones
 * that no run of this agent updated (in the earlier file's order), then the
 * ones this agent updated, by when it last did; the file lists them in that
 * order, and the next agent carries them over in it. When the table is full,
 * a new test takes the place of the first carried row: the test that no
 * agent has run for longest. Only when every row is this agent's does a new
 * test go without series. A row is this agent's only once the kernel has
 * started or ended its test (or it is the launcher's): a report that merely
 * names a test takes no row. Not thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_TEST_TABLE_H
#define DIAGMOND_TEST_TABLE_H

#include <stdbool.h>

#include "prom_file.h"
#include "report_fields.h"

struct test_series {
	char name[REPORT_NAME_MAX + 1];
	bool ran;
	bool last_passed;
	double last_seconds;
	unsigned long runs;
	unsigned long errors;
	bool carried;		/* only carried over from an earlier agent's file: no counters yet */
};

struct test_table {
	struct test_series *rows;	/* METRICS_TESTS_MAX of them */
	int count;
	bool gave_way_logged;
	bool full_logged;
};

/* Takes the rows; 0, or -1 with errno set. */
int test_table_init(struct test_table *t);

/* A row carried over for test name (its last success and duration to be
 * filled in), or the row it has already; nullptr when the table is full. */
struct test_series *test_table_carry(struct test_table *t, const char *name);

/* The row that a run of this agent updates for test name now, moved behind
 * every other row: its own row (no longer carried), or a new one; nullptr
 * when every row is this agent's (said in the log once). */
struct test_series *test_table_update(struct test_table *t, const char *name);

/* The row of this agent's for test name, moved behind every other row as
 * test_table_update moves it; nullptr when name has none (none at all, or
 * only one carried over), and then no row is made or taken. */
struct test_series *test_table_counted(struct test_table *t, const char *name);

#endif
