/*
 * The runs whose streams one retention pass removed, for the agent's log: a
 * collector reads there which runs it can no longer fetch. All are counted;
 * the first RESULTS_NAMED_MAX, in the order the pass removed them (the size
 * bound's oldest first), are named by their run ids (the file name without
 * ".jsonl").
 *
 * A name is whatever root put in the folder, not only a run id the agent
 * made: it is shown escaped as the log escapes outside text, a line break as
 * \x0a too, so that the list stays one line.
 */
#ifndef DIAGMOND_REMOVED_RUNS_H
#define DIAGMOND_REMOVED_RUNS_H

#include <limits.h>
#include <stddef.h>

#define RESULTS_NAMED_MAX 20

/* The longest list line, its terminator included; ids that do not fit whole
 * are counted in its "(and N more)". */
#define RESULTS_NAMED_LINE_MAX 4096

struct removed_runs {
	unsigned count;			/* streams removed */
	unsigned named;			/* the first of them, held in ids */
	char ids[RESULTS_NAMED_MAX][NAME_MAX + 1];
};

void removed_runs_clear(struct removed_runs *r);

/* Counts one removed stream, by its file name, and names it while there is room. */
void removed_runs_add(struct removed_runs *r, const char *stream_name);

/*
 * "removed: ID, ID, ... (and N more)" into out (outlen bytes, at least
 * RESULTS_NAMED_LINE_MAX), always terminated; its length. "" when none
 * was removed.
 */
size_t removed_runs_line(const struct removed_runs *r, char *out, size_t outlen);

#endif
