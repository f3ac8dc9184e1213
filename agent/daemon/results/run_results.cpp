#include "run_results.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent_log.h"
#include "json_text.h"
#include "late_step_end.h"
#include "left_open.h"
#include "ocp_stream.h"
#include "owed_ends.h"
#include "report_artifact.h"
#include "results_folder.h"
#include "run_records.h"
#include "stream_end.h"
#include "test_errors.h"
#include "write_trouble.h"

#ifndef SUITE_VERSION
// Must be a string literal that needs no JSON escape: results_run_start joins it to the text
// around it when this is compiled.
#define SUITE_VERSION "unknown"
#endif

namespace {

constexpr size_t kErrMax = RUN_RECORD_ERR_MAX;
constexpr size_t kNameMax = REPORT_PROGRAM_NAME_MAX + 1;	// a step's name, as its reports carry it

// Guards everything below, and the streams that owe their end: the run
// thread and the report reader both write.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// The folder's path, "" when the agent writes no streams, and the folder it
// found there at the last run's start: that run's stream is made in it.
char folder_path[PATH_MAX];
int dir_fd = -1;
// The run's stream, its lost lines and the end a step of it owes.
struct run_writer writer = {
	{-1, 0, {0, 0}, "", {0, 0}, 0, "", {0, 0}, "", 0, false}, {}, 0, "", {-1, false, {0, 0}}};
// Borrowed, not copied: the caller's list must stay valid and unchanged until results_run_end lets
// go of it.
const struct runner_list *tests;	// the run's list, while the run goes
int open_step = -1;			// index of the step that runs, -1 none
bool step_failed;			// it has a FAIL diagnosis
bool run_complete, run_pass;		// so far, over the steps that ended
char step_name[kNameMax];

// The head of a log line's members, by report type: for the step it was made
// for (-1 outside a step); len 0 when not made yet.
struct log_head {
	// Starts as 0, which is also a real step index, so only len tells whether the head was made.
	int step;
	size_t len;
	// The longest head, a WARNING in a step, takes 74 bytes plus the digits of the step's number.
	char text[128];
};
// Indexed by report type, so entry 0 is unused. The heads may outlive a run, because their text
// depends on nothing but the type and the step index.
struct log_head log_heads[RT_COMMAND + 1];

// The open step's testStepStart is in the file: none of its lines is
// written before it is.
bool step_in_file;
// When the run's steps ended (by index; unset: not yet), and the run: the
// moments that an end written late stands for.
struct timeval step_ended[RUNNER_TESTS_MAX];
struct timeval run_ended;
// The folder just before and just after the last run's start made its
// stream there, until results_start_change takes them.
struct stat made_before, made_after;
bool made;

// The run's stream owes its end: its run ended while lines of it could not
// be written.
void owe_end(const char *name, const char *result, unsigned long lost, const char *why)
{
	struct stream_ending e = {};
	e.step_symptom = RESULTS_INCOMPLETE;
	e.step_message = RESULTS_STEP_INCOMPLETE;
	e.run_symptom = RESULTS_INCOMPLETE;
	snprintf(e.run_message, sizeof e.run_message, "%lu results lines were not written: %.400s", lost, why);
	e.result = result;
	e.at_last_time = false;
	e.run_ended = run_ended;
	memcpy(e.step_ended, step_ended, sizeof e.step_ended);
	// A count that the log could not take as the run ended goes to it
	// with the end.
	struct write_trouble *t = &writer.trouble;
	if (!owed_ends_add(dir_fd, name, &e, t->failing ? t->lost : 0, t->failing ? t->first_err : why, nullptr))
		return;
	t->failing = false;
	t->lost = 0;
	t->first_err[0] = '\0';
}

}  // namespace

int results_init(const char *logfile, bool enabled, const char *cut_off_run, char *err, size_t errlen)
{
	if (!enabled)
		return 0;
	char folder[PATH_MAX];
	const char *slash = strrchr(logfile, '/');
	int dir_len = slash == nullptr ? 1 : (int)(slash - logfile);
	const char *dir = slash == nullptr ? "." : logfile;
	if (snprintf(folder, sizeof folder, "%.*s/results", dir_len, dir) >= (int)sizeof folder) {
		snprintf(err, errlen, "results folder path too long");
		return -1;
	}
	int fd = results_folder_open(folder, err, errlen);
	if (fd == -1)
		return -1;
	pthread_mutex_lock(&lock);
	memcpy(folder_path, folder, sizeof folder_path);
	dir_fd = fd;
	left_open_end_all(dir_fd, cut_off_run);
	pthread_mutex_unlock(&lock);
	return 0;
}

void results_run_start(const char *run_id, const char *name, const char *command,
		       const struct runner_list *list)
{
	pthread_mutex_lock(&lock);
	made = false;
	if (dir_fd == -1) {
		pthread_mutex_unlock(&lock);
		return;
	}
	ocp_close(&writer.stream);
	write_trouble_over(&writer.trouble);
	// An earlier stream is ended before this one begins.
	owed_ends_try();
	writer.lost = 0;
	writer.first_err[0] = '\0';
	char file[64], err[kErrMax];
	if (!results_folder_refind(folder_path, &dir_fd, err, sizeof err)) {
		agent_log("run %s has no results stream: %s", run_id, err);
		pthread_mutex_unlock(&lock);
		return;
	}
	snprintf(file, sizeof file, "%s%s", run_id, RESULTS_STREAM_SUFFIX);
	bool looked = fstat(dir_fd, &made_before) == 0;
	if (ocp_create(&writer.stream, dir_fd, file, err, sizeof err) == -1) {
		made = looked && fstat(dir_fd, &made_after) == 0;
		agent_log("run %s has no results stream: %s", run_id, err);
		ocp_close(&writer.stream);
		pthread_mutex_unlock(&lock);
		return;
	}
	tests = list;
	open_step = -1;
	late_step_end_clear(&writer.step_owed);
	memset(step_ended, 0, sizeof step_ended);
	timerclear(&run_ended);
	run_complete = true;
	run_pass = true;
	struct json_text j;
	record_run_begin(&j);
	json_raw(&j, "\"testRunStart\":{\"name\":");
	json_cstr(&j, name);
	json_raw(&j, ",\"version\":\"" SUITE_VERSION "\",\"commandLine\":");
	json_cstr(&j, command);
	json_raw(&j, ",");
	record_parameters(&j, list);
	json_raw(&j, ",");
	record_dut_info(&j);
	json_raw(&j, ",\"metadata\":{\"runId\":");
	json_cstr(&j, run_id);
	json_raw(&j, "}}}");
	// Without its start no line of the run would be valid: no stream.
	if (!record_emit(&writer, &j)) {
		ocp_close(&writer.stream);
		unlinkat(dir_fd, file, 0);
		write_trouble_over(&writer.trouble);
		agent_log("run %s has no results stream: its start could not be written", run_id);
		tests = nullptr;
	}
	made = looked && fstat(dir_fd, &made_after) == 0;
	pthread_mutex_unlock(&lock);
}

bool results_start_change(struct stat *before, struct stat *after)
{
	pthread_mutex_lock(&lock);
	bool was = made;
	if (made) {
		*before = made_before;
		*after = made_after;
		made = false;
	}
	pthread_mutex_unlock(&lock);
	return was;
}

void results_step_start(int i)
{
	pthread_mutex_lock(&lock);
	if (writer.stream.fd != -1 && tests != nullptr && i >= 0 && i < tests->count) {
		open_step = i;
		step_failed = false;
		snprintf(step_name, sizeof step_name, "%s", tests->tests[i].argv[0]);
		step_in_file = record_step_open(&writer, i, step_name);
	}
	pthread_mutex_unlock(&lock);
}

void results_step_end(int i, const struct runner_result *res, const char *how)
{
	pthread_mutex_lock(&lock);
	if (writer.stream.fd == -1 || open_step != i) {
		pthread_mutex_unlock(&lock);
		return;
	}
	gettimeofday(&step_ended[i], nullptr);
	const char *symptom = nullptr;
	const char *status = "ERROR";
	switch (res->end) {
	case RUNNER_EXITED:
		status = "COMPLETE";
		if (res->status != 0)
			symptom = "test-failure-status";
		break;
	case RUNNER_SIGNALED: symptom = "test-signaled"; break;
	case RUNNER_TIMED_OUT: symptom = "test-timed-out"; break;
	case RUNNER_STOPPED: symptom = "test-stopped"; break;
	case RUNNER_NOT_STARTED: symptom = "test-not-started"; break;
	}
	bool pass = !step_failed && res->end == RUNNER_EXITED && res->status == 0;
	if (!step_in_file)
		step_in_file = record_step_open(&writer, i, step_name);
	if (!step_in_file) {
		run_writer_not_tried(&writer, 2 + (res->left > 0) + (symptom != nullptr) + pass);
		run_complete = run_complete && strcmp(status, "COMPLETE") == 0;
		run_pass = run_pass && pass;
		open_step = -1;
		pthread_mutex_unlock(&lock);
		return;
	}
	// How the test ended, in the agent's words, for readers of the stream.
	struct json_text j;
	record_step_begin(&j, i);
	json_raw(&j, "\"extension\":{\"name\":\"diagmond.testEnd\",\"content\":{\"how\":");
	json_cstr(&j, how);
	if (res->end == RUNNER_EXITED || res->end == RUNNER_SIGNALED) {
		json_raw(&j, res->end == RUNNER_EXITED ? ",\"exitStatus\":" : ",\"signal\":");
		json_long(&j, res->status);
	}
	json_raw(&j, "}}}");
	record_emit(&writer, &j);
	if (res->left > 0)
		record_step_leftovers(&writer, i, tests->tests[i].argv[0], res->left);
	if (symptom != nullptr)
		record_step_error(&writer, i, symptom, how);
	if (pass) {
		record_step_begin(&j, i);
		json_raw(&j, "\"diagnosis\":{\"verdict\":");
		char verdict[kNameMax + 16];
		snprintf(verdict, sizeof verdict, "%s passed", step_name);
		json_cstr(&j, verdict);
		json_raw(&j, ",\"type\":\"PASS\",\"message\":");
		json_cstr(&j, how);
		json_raw(&j, "}}");
		record_emit(&writer, &j);
	}
	// Its end is written before the stream goes on.
	if (!record_step_end_status(&writer, i, status))
		late_step_end_owe(&writer.step_owed, i, &step_ended[i]);
	run_complete = run_complete && strcmp(status, "COMPLETE") == 0;
	run_pass = run_pass && pass;
	open_step = -1;
	pthread_mutex_unlock(&lock);
}

void results_run_end(int first_unrun, bool stopped)
{
	pthread_mutex_lock(&lock);
	if (writer.stream.fd == -1 || tests == nullptr) {
		pthread_mutex_unlock(&lock);
		return;
	}
	gettimeofday(&run_ended, nullptr);
	for (int i = first_unrun < 0 ? 0 : first_unrun; i < tests->count; i++) {
		step_ended[i] = run_ended;
		if (record_step_open(&writer, i, tests->tests[i].argv[0]))
			record_step_end_status(&writer, i, "SKIP");
		else
			run_writer_not_tried(&writer, 1);
		run_complete = false;
		run_pass = false;
	}
	if (stopped)
		record_run_error(&writer, "run-stopped", "the run was stopped before its end");
	bool pass = run_pass && !stopped;
	// A stream that lost lines does not end as if it were whole.
	if (writer.lost == 0)
		record_run_end(&writer, run_complete && !stopped, pass);
	char name[sizeof writer.stream.name];
	snprintf(name, sizeof name, "%s", writer.stream.name);
	ocp_close(&writer.stream);
	if (writer.lost > 0) {
		// The count goes to the log as the run ends; one that the log
		// cannot take either is kept for when the end is written.
		write_trouble_count(&writer.trouble);
		owe_end(name, pass ? "PASS" : "FAIL", writer.lost, writer.first_err);
		owed_ends_try();
	}
	// Lost to the end: counted now, not under the next run's stream.
	write_trouble_over(&writer.trouble);
	tests = nullptr;
	open_step = -1;
	late_step_end_clear(&writer.step_owed);
	pthread_mutex_unlock(&lock);
}

void results_report(const struct parsed_report *r)
{
	pthread_mutex_lock(&lock);
	if (writer.stream.fd == -1 || tests == nullptr) {
		pthread_mutex_unlock(&lock);
		return;
	}
	bool in_step = open_step >= 0 && (!r->numbered || report_is_from(r, step_name));
	// Only what the kernel counts as the test's error fails its step: a
	// record of the type that is not the test's numbered report stays a
	// log of its severity.
	bool step_error = open_step >= 0 && report_is_error_of(r, step_name);
	if (in_step && !step_in_file && !(step_in_file = record_step_open(&writer, open_step, step_name))) {
		run_writer_not_tried(&writer, 1);
		if (step_error)
			step_failed = true;
		pthread_mutex_unlock(&lock);
		return;
	}
	if (!run_writer_owed_step_end(&writer)) {
		if (step_error)
			step_failed = true;
		pthread_mutex_unlock(&lock);
		return;
	}
	// Made in place among the gathered lines: no copy of its own.
	struct json_text j;
	char err[kErrMax];
	int rc = ocp_append_begin(&writer.stream, &j, err, sizeof err);
	if (rc >= 0) {
		if (step_error || r->type < 1 || r->type > RT_COMMAND) {
			if (in_step)
				record_step_members(&j, open_step);
			else
				json_raw(&j, "\"testRunArtifact\":{");
			report_artifact(r, step_error, &j);
		} else {
			// A log's members up to its message are the same for every
			// report of one type in one step: made once.
			struct log_head *h = &log_heads[r->type];
			int step = in_step ? open_step : -1;
			if (h->step != step || h->len == 0) {
				struct json_text head;
				json_init(&head, h->text, sizeof h->text);
				if (in_step)
					record_step_members(&head, open_step);
				else
					json_raw(&head, "\"testRunArtifact\":{");
				report_log_head(r->type, &head);
				h->step = step;
				h->len = head.full ? 0 : head.len;
			}
			json_bytes(&j, h->text, h->len);
			report_log_tail(r, &j);
		}
		json_raw(&j, "}");
		if (rc == 1)
			run_writer_failed(&writer, err);
		rc = ocp_append_end(&writer.stream, &j, err, sizeof err);
	}
	if (rc == -1)
		agent_log("results line not written: %s", err);
	if (step_error)
		step_failed = true;
	pthread_mutex_unlock(&lock);
}

void results_flush(void)
{
	pthread_mutex_lock(&lock);
	char err[kErrMax];
	bool gathered = writer.stream.pending_len > 0;
	if (ocp_flush(&writer.stream, err, sizeof err) == -1)
		run_writer_failed(&writer, err);
	else if (gathered)
		write_trouble_over(&writer.trouble);
	owed_ends_try_now_and_then();
	pthread_mutex_unlock(&lock);
}

void results_stop(void)
{
	pthread_mutex_lock(&lock);
	owed_ends_stop();
	pthread_mutex_unlock(&lock);
}
