/*
 * kiv.prom: the agent's figures as a node_exporter textfile, in a folder the
 * agent owns. The file is written whole under a temporary name in the same
 * folder and renamed into place, so a scrape reads the old or the new file,
 * never a part of one. It is rewritten when a run starts, after every test
 * and when a run ends.
 */
#ifndef DIAGMOND_PROM_FILE_H
#define DIAGMOND_PROM_FILE_H

#include <stddef.h>

#include "report_fields.h"

enum { METRICS_TESTS_MAX = 512 };	/* tests with series of their own; test_table.h says which give way */

#define METRICS_FILE_NAME "kiv.prom"

/* Opens the folder (its owner and mode checked) and writes a first file.
 * 0, or -1 with the reason in err. */
int metrics_start(const char *folder, char *err, size_t errlen);

/* Counts one report by its type, and for test (NULL: none) as an error: only
 * for a test that the kernel has started or ended under this agent, or the
 * launcher. A record's name is anybody's to claim, so it takes no place in
 * the table that a test the kernel runs would then lack. */
void metrics_count_report(int type, const char *test);

void metrics_run_started(void);
/* Before the kernel starts the test's program: its series are made now, so
 * that its reports count from its first one. */
void metrics_test_starting(const char *test);
void metrics_test_ended(const char *test, int passed, double seconds);
void metrics_run_ended(int passed, double seconds);

/* The source of kiv_forward_dropped_total (none: 0). */
void metrics_set_dropped_source(unsigned long (*dropped)(void));

/* Writes the file now (also called by the events above). */
void metrics_write(void);

void metrics_stop(void);

#endif
