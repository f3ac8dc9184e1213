/*
 * Every run's results stream, fed by the kernel's run and test events and by
 * the report reader's parsed reports. A run's stream is RESULTS/RUNID.jsonl,
 * RESULTS being the folder "results" beside the agent's log (root-owned,
 * 0755; streams 0644, so that readers need no queue access).
 *
 * Order in a stream: schemaVersion, testRunStart, then one test step per test
 * of the run (a test that never began is a step that ends SKIP), testRunEnd.
 * A report belongs to the step that runs when it is read if the test program
 * of that step made it (or it is not in the numbered form, which names
 * nobody); any other report read during the run is a run log. Of a step's
 * reports only the test's errors (test_errors.h) are FAIL diagnoses: any
 * other ERROR or FATAL record is a log of its severity. Thread-safe.
 */
#ifndef DIAGMOND_RUN_RESULTS_H
#define DIAGMOND_RUN_RESULTS_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/stat.h>

#include "report_parse.h"
#include "runner.h"

/* Makes or checks the folder beside logfile and ends every stream that has
 * no end: the one of cut_off_run (the run a killed agent had going, "" for
 * none) as cut off, any other as incomplete (an agent could not write its
 * end). enabled false: no streams at all. 0, or -1 with the reason in err
 * (then no streams are written). */
int results_init(const char *logfile, bool enabled, const char *cut_off_run, char *err, size_t errlen);

/* A run starts: run_id names its stream; name is the option file or script,
 * command the command that loaded it. The folder is found by its path again
 * (with the checks of results_init), and the log says so when it is another
 * than the last run's; the run's stream is made in it and stays in it. */
void results_run_start(const char *run_id, const char *name, const char *command,
		       const struct runner_list *list);

/* The agent's own change to the folder at the last run's start: its status
 * just before and just after that start made the run's stream (and took it
 * away again when the stream could not be begun). Given once; false when
 * that start made none, or when it was given already. */
bool results_start_change(struct stat *before, struct stat *after);

/* Test i (from 0) of the run's list begins. */
void results_step_start(int i);

/* Test i has ended as res says (how: the agent's words for it). */
void results_step_end(int i, const struct runner_result *res, const char *how);

/* The run ends; tests from first_unrun on never began. stopped: it ended
 * because it was asked to stop. A stream that lost lines to failed writes
 * ends with a results-incomplete error and status ERROR instead, once the
 * agent can write it (now, or at a later try). */
void results_run_end(int first_unrun, bool stopped);

/* One report read off the queue: its line is gathered with the others of the
 * same burst until results_flush or the run's next event. */
void results_report(const struct parsed_report *r);

/* Writes the gathered lines; the reader calls it before it waits again. */
void results_flush(void);

/* The agent stops, its run and report reader ended: every stream that owes
 * its end is tried once more, with no wait; one that still cannot be
 * written is left for the next agent, the count of the lines it lost (and
 * why the first was) said in the log now. */
void results_stop(void);

#endif
