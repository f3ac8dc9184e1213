/*
 * The bound on the space the finished result streams take together
 * (results_keep_mb): its default, and the pass that removes the oldest
 * streams until the rest fit in it.
 *
 * Space is what the file system allocated to a stream (st_blocks * 512), the
 * room it takes from the disk. A stream is counted and may be removed only
 * when it is a regular file of the agent's user (root) named RUNID.jsonl,
 * looked at without following a link; the running run's stream is neither.
 * Oldest is by last change, then by name.
 */
#ifndef DIAGMOND_SIZE_BOUND_H
#define DIAGMOND_SIZE_BOUND_H

#include <stddef.h>

#include "pass_ledger.h"
#include "removed_runs.h"

/* The default: a tenth of the file system that holds folder, in whole MiB,
 * at least 1 and at most RESULTS_DEFAULT_KEEP_MB_MAX; that most when the file
 * system cannot be asked (fstatvfs). */
#define RESULTS_DEFAULT_KEEP_MB_MAX 4096UL
unsigned long results_default_keep_mb(const char *folder);

/* The same, with how it was worked out in how (howlen bytes, always
 * terminated), for the log: "a tenth of the file system", with "at least 1"
 * or "at most 4096" when that bounds it, or why the file system could not be
 * asked. */
unsigned long results_default_keep_mb_how(const char *folder, char *how, size_t howlen);

/* One pass weighs at most this many streams, the oldest it finds: a folder
 * of more cannot make the agent hold more than this many entries
 * (about 300 bytes each), in a mapping of the pass's own that goes back to
 * the system whole when the pass ends. What is still over the bound after
 * them is left for the next pass. */
#define RESULTS_BOUND_PASS_MAX 16384

struct bound_outcome {
	unsigned removed;		/* streams removed */
	struct removed_runs runs;	/* which, the oldest first */
	unsigned long long removed_bytes;
	unsigned long long kept_bytes;	/* what the counted streams take after the pass */
	unsigned failed;		/* streams that could not be removed */
	char failure[512];		/* why the first of them was not, naming the call ("" : none) */
	bool read;			/* the folder was read (a start's pass: not when its ledger said no need) */
};

/*
 * Removes through dirfd (a folder descriptor, kept open) the oldest streams
 * while the counted ones take more than bound_bytes. running_id ("" : none)
 * names the stream never touched. 0, or -1 with the failing call in
 * out->failure when the folder cannot be read.
 */
int results_bound_pass(int dirfd, unsigned long long bound_bytes, const char *running_id,
		       struct bound_outcome *out);

/*
 * The same at a run's start (or the agent's) at now, kept by ledger
 * (pass_ledger.h): the folder is read only when the space the ledger counts
 * is over bound_bytes, or the ledger is due, or the folder changed by other
 * means since the agent last changed it. A full pass, or one that fails,
 * sets the ledger anew.
 */
int results_bound_at_start(int dirfd, unsigned long long bound_bytes, const char *running_id, time_t now,
			   struct pass_ledger *ledger, struct bound_outcome *out);

#endif
