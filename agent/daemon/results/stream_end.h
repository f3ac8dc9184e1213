/*
 * Ending a results stream after the writer that had it can no longer end it
 * itself: a stream left open by an agent that was killed, or one whose last
 * lines could not be written (a full disk, the file-size limit). The file is
 * read as it is: a torn last line is cut off, every step still open in it
 * gets an error and its end, then the run gets an error and its testRunEnd,
 * numbered on from the file's last line, each stamped with the moment it
 * stands for when the ending knows it. Not thread-safe: the caller
 * serialises. The line makers below are the ones the run's own writer uses.
 */
#ifndef DIAGMOND_STREAM_END_H
#define DIAGMOND_STREAM_END_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "json_text.h"
#include "runner.h"

enum { STREAM_END_TEXT_MAX = 512 };

struct stream_ending {
	const char *step_symptom;	/* error of each step still open */
	const char *step_message;
	const char *run_symptom;	/* error of the run */
	char run_message[STREAM_END_TEXT_MAX];
	const char *result;		/* "PASS", "FAIL" or "NOT_APPLICABLE" */
	bool at_last_time;		/* the lines take the time stamp of the stream's last
					 * line: the one who ends it came later than its run */
	/* When the run's writer ends it late, what it knows of the moments
	 * the lines stand for (unset: not known, so the time of writing, or the
	 * last line's with at_last_time): the run's end, and each step's end
	 * by its index (from 0). A line never takes a time before the stream's
	 * last line's. */
	struct timeval run_ended;
	struct timeval step_ended[RUNNER_TESTS_MAX];
};

/* What a try found in a stream, for the next try: while the file stays as
 * it was left, it is not read again. Zeroed: nothing known yet. */
struct stream_scan {
	bool valid;
	dev_t dev;
	ino_t ino;
	off_t size;		/* where its last whole line ends */
	long last_seq;
	struct timeval last;	/* its last line's time stamp */
	int open_step;		/* 0: none */
};

enum stream_end_rc {
	STREAM_ENDED,		/* its end is written now */
	STREAM_HAD_END,		/* it had one already */
	STREAM_NOT_OURS,	/* not a regular file of the agent's, or not the agent's as it ends: err says why */
	STREAM_NOT_WRITTEN	/* a write failed: err says why; the file holds whole lines */
};

/* Ends the stream name in the folder dirfd as e says, when it has no end;
 * scan (or nullptr) keeps what this try read for the next one. */
enum stream_end_rc stream_end(int dirfd, const char *name, const struct stream_ending *e,
			      struct stream_scan *scan, char *err, size_t errlen);

/* Whether the last line of the stream name is a testRunEnd: a read of its
 * tail only, for a folder of many streams. */
bool stream_has_end(int dirfd, const char *name);

/* The bodies of the lines that end steps and runs (after the sequence number
 * and time stamp), made into j. */
void stream_step_error(struct json_text *j, int step_id, const char *symptom, const char *message);
void stream_step_end(struct json_text *j, int step_id, const char *status);
void stream_run_error(struct json_text *j, const char *symptom, const char *message);
void stream_run_end(struct json_text *j, const char *status, const char *result);

#endif
