/*
 * The bound on the age of the finished result streams (results_keep_days):
 * the pass that removes the streams whose last change is older than a
 * moment. A stream is looked at, and may be removed, only when it is a
 * regular file of the agent's user (root) named RUNID.jsonl, looked at
 * without following a link; the running run's stream is neither.
 */
#ifndef DIAGMOND_AGE_BOUND_H
#define DIAGMOND_AGE_BOUND_H

#include <time.h>

#include "pass_ledger.h"
#include "removed_runs.h"

struct age_outcome {
	unsigned removed;		/* streams removed */
	struct removed_runs runs;	/* which, in the order they were found */
	time_t oldest_kept;		/* the oldest last change of the streams left (none: the latest time_t) */
	bool read;			/* the folder was read (a start's pass: not when its ledger said no need) */
	char failure[512];		/* why the folder could not be read ("" : it was) */
};

/* Told of each stream the pass could not remove: its name, and why (the
 * failing call and its error); arg as the pass was given it. */
typedef void age_not_removed(const void *arg, const char *name, const char *why);

/*
 * Removes through dirfd (a folder descriptor, kept open) every stream last
 * changed before oldest. running_id ("" : none) names the stream never
 * touched; not_removed (with arg) is told of each that could not be
 * removed. 0, or -1 with the failing call in out->failure when the folder
 * cannot be read.
 */
int results_age_pass(int dirfd, time_t oldest, const char *running_id, age_not_removed *not_removed, const void *arg,
		     struct age_outcome *out);

/*
 * The same at a run's start (or the agent's) at now, kept by ledger
 * (pass_ledger.h): the folder is read only when a stream the ledger counts
 * is older than oldest, or the ledger is due, or the folder changed by other
 * means since the agent last changed it. A full pass, or one that fails,
 * sets the ledger anew.
 */
int results_age_at_start(int dirfd, time_t oldest, const char *running_id, time_t now, struct pass_ledger *ledger,
			 age_not_removed *not_removed, const void *arg, struct age_outcome *out);

#endif
