/*
 * A step of the running run whose start is in its stream but whose end could
 * not be written (a full disk, the file-size limit). The writer runs one test
 * at a time: no later line of the stream (a later step's start, a line of the
 * run, its end) goes to the file before that end does, so that the step ends
 * where it ended and with the moment it ended, and an ending written after
 * the run finds it as the last step begun. The end is the step's error and
 * its testStepEnd ERROR, as an ending written after the run makes them. Not
 * thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_LATE_STEP_END_H
#define DIAGMOND_LATE_STEP_END_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/time.h>

#include "ocp_stream.h"

struct late_step_end {
	int step;		/* its index (from 0); -1: no end owed */
	bool error_written;	/* its error is in the file, its testStepEnd not yet */
	struct timeval ended;	/* the moment the step ended */
};

/* Nothing owed (a new run). */
void late_step_end_clear(struct late_step_end *e);

/* Step (an index from 0) ended at ended, and its end is not in the file. */
void late_step_end_owe(struct late_step_end *e, int step, const struct timeval *ended);

/* Whether a step's end is owed. */
bool late_step_end_owed(const struct late_step_end *e);

/* Writes the owed end to s (which has no gathered lines), its error with
 * symptom and message: 0, also when nothing is owed; -1 with the reason in
 * err when a line of it is not in the file. Its lines are not counted as
 * lost in s: they stay owed, for the next try. */
int late_step_end_write(struct late_step_end *e, struct ocp_stream *s, const char *symptom, const char *message,
			char *err, size_t errlen);

#endif
