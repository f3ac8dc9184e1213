/*
 * Expiry of result streams: RUNID.jsonl files in the results folder beside
 * the log, older (by their last change) than the configured number of days
 * (age_bound.h), then the oldest while they take more than the configured
 * space (size_bound.h).
 * Only regular files of the agent's user (root) are removed, never through a symbolic link,
 * never the running run's stream, and only in a folder owned by root that
 * group and others cannot write.
 */
#ifndef DIAGMOND_RESULTS_RETENTION_H
#define DIAGMOND_RESULTS_RETENTION_H

#include <time.h>

#include "pass_ledger.h"

#define RESULTS_FOLDER_NAME "results"

/* Removes the expired streams in folder (a missing folder holds none); keep_days
 * 0 keeps all. running_id (may be "") names the stream that is never removed.
 * ledger (pass_ledger.h), kept by the caller from start to start, spares the
 * reading of the folder when nothing in it can be old enough (its own for
 * this bound). Returns how many were removed. */
int results_expire(const char *folder, unsigned keep_days, const char *running_id, time_t now,
		   struct pass_ledger *ledger);

/* Removes the oldest streams in folder while the finished ones take more
 * than keep_mb MiB; keep_mb 0 is no bound. ledger, as for results_expire,
 * spares the reading when they cannot be over it. Returns how many were
 * removed. */
int results_keep_within(const char *folder, unsigned long keep_mb, const char *running_id, time_t now,
			struct pass_ledger *ledger);

#endif
