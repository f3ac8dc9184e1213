/*
 * The lines of a run's own results stream, made and written by its writer:
 * the run's start parts (parameters, the host it runs on), a step's start,
 * error, leftovers warning and end, the run's error and end. A line is
 * written at once, after any gathered ones, and only after the end a step
 * still owes (late_step_end.h); a line that is not written is counted with
 * the stream's lost lines, and the log says so (write_trouble.h). Not
 * thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_RUN_RECORDS_H
#define DIAGMOND_RUN_RECORDS_H

#include <stdbool.h>
#include <stddef.h>

#include "json_text.h"
#include "late_step_end.h"
#include "ocp_stream.h"
#include "runner.h"
#include "write_trouble.h"

/* The error of a stream, and of its open step, that lost lines. */
#define RESULTS_INCOMPLETE "results-incomplete"
#define RESULTS_STEP_INCOMPLETE "the agent could not write the rest of this test's results"

enum { RUN_RECORD_ERR_MAX = 512 };

struct run_writer {
	struct ocp_stream stream;
	/* The stream's writes that fail: said when it begins and when it ends. */
	struct write_trouble trouble;
	/* Lines of the stream that are not in its file, and why the first was
	 * not: the stream then gets an ending that says so instead of its own. */
	unsigned long lost;
	char first_err[RUN_RECORD_ERR_MAX];
	/* A step whose start is in the file and whose end is not: no later line
	 * of the stream is written before that end is. */
	struct late_step_end step_owed;
};

/* A write failed as err says: the lines it lost are counted. */
void run_writer_failed(struct run_writer *w, const char *err);

/* Before a later line: the end a step still owes, with the moment it ended.
 * False while it cannot be written: the one line waiting for it is lost. */
bool run_writer_owed_step_end(struct run_writer *w);

/* Lines not even tried (their step has no start in the file): lost too. */
void run_writer_not_tried(struct run_writer *w, unsigned long lines);

/* Writes the line j at once, after any gathered ones; true when it is in
 * the file. */
bool record_emit(struct run_writer *w, const struct json_text *j);

/* Opens "testStepArtifact":{"testStepId":"N", for step i (from 0). */
void record_step_members(struct json_text *j, int i);

/* Points j at the body of the next line, with the members of step i, or of
 * the run. */
void record_step_begin(struct json_text *j, int i);
void record_run_begin(struct json_text *j);

/* Step i's start with the test's name, its error, its end with status, and
 * the warning that the test left processes behind: written. */
bool record_step_open(struct run_writer *w, int i, const char *name);
bool record_step_error(struct run_writer *w, int i, const char *symptom, const char *message);
bool record_step_end_status(struct run_writer *w, int i, const char *status);
bool record_step_leftovers(struct run_writer *w, int i, const char *program, int left);

/* The run's error, and its end: written. */
bool record_run_error(struct run_writer *w, const char *symptom, const char *message);
bool record_run_end(struct run_writer *w, bool complete, bool pass);

/* Appends "dutInfo":{...}, the host the run runs on, to j. */
void record_dut_info(struct json_text *j);

/* Appends "parameters":{...}, the run's list of tests, to j. */
void record_parameters(struct json_text *j, const struct runner_list *list);

#endif
