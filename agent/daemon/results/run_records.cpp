/*
 * Builds the lines of a run's results stream as JSON text and hands them to record_emit, which
 * writes them or accounts for their loss. The functions that make whole lines share one static
 * buffer, so each line must be emitted before the next is begun. Before a new line goes out, the
 * end that an earlier step still owes is written. Losses gather in the stream's own count, and
 * run_writer_failed moves them to the writer's total, which results_run_end reads to choose the
 * stream's ending.
 */
#include "run_records.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "agent_log.h"
#include "report_artifact.h"
#include "stream_end.h"

namespace {

// The body of the next line; large enough for any line the writer takes.
char body[OCP_LINE_MAX];

}  // namespace

void run_writer_failed(struct run_writer *w, const char *err)
{
	// Tested before the total grows, so the first reason stays when later writes fail.
	if (w->lost == 0)
		snprintf(w->first_err, sizeof w->first_err, "%s", err);
	// The stream's count is moved, not copied: with 3 lost before and 2 new, the total becomes 5
	// and the stream's count 0, so no line is counted twice.
	w->lost += w->stream.lost;
	write_trouble_failed(&w->trouble, err, w->stream.lost);
	w->stream.lost = 0;
}

bool run_writer_owed_step_end(struct run_writer *w)
{
	if (!late_step_end_owed(&w->step_owed))
		return true;
	char err[RUN_RECORD_ERR_MAX];
	// Gathered lines were made earlier and must precede the step's end. If they fail, they are
	// counted and the end is still tried.
	if (w->stream.pending_len > 0 && ocp_flush(&w->stream, err, sizeof err) == -1)
		run_writer_failed(w, err);
	if (late_step_end_write(&w->step_owed, &w->stream, RESULTS_INCOMPLETE, RESULTS_STEP_INCOMPLETE, err,
				sizeof err) == 0)
		return true;
	// This counts the caller's waiting line, not the owed end.
	w->stream.lost++;
	run_writer_failed(w, err);
	return false;
}

void run_writer_not_tried(struct run_writer *w, unsigned long lines)
{
	// A passed test with no leftovers, whose start could not be written, comes here with 3 lines:
	// extension, diagnosis and end.
	w->stream.lost += lines;
	run_writer_failed(w, "the step's start is not written");
}

bool record_emit(struct run_writer *w, const struct json_text *j)
{
	char err[RUN_RECORD_ERR_MAX];
	if (j->full) {
		agent_log("results line not written: longer than %d bytes", (int)OCP_LINE_MAX);
		return false;
	}
	if (!run_writer_owed_step_end(w))
		return false;
	// Taken after the owed end is dealt with, since run_writer_failed resets this count. A rise
	// during the write means lines were lost; without one, the failure is only logged.
	unsigned long lost = w->stream.lost;
	if (ocp_write(&w->stream, j->buf, err, sizeof err) == 0) {
		write_trouble_over(&w->trouble);
		return true;
	}
	if (w->stream.lost > lost)
		run_writer_failed(w, err);
	else
		agent_log("results line not written: %s", err);
	return false;
}

void record_step_members(struct json_text *j, int i)
{
	json_raw(j, "\"testStepArtifact\":{\"testStepId\":\"");
	// Step ids start at 1 in the stream: index 0 becomes "1". stream_end relies on this, as it
	// takes 0 for no open step.
	json_long(j, i + 1);
	json_raw(j, "\",");
}

void record_step_begin(struct json_text *j, int i)
{
	json_init(j, body, sizeof body);
	record_step_members(j, i);
}

void record_run_begin(struct json_text *j)
{
	json_init(j, body, sizeof body);
	// Left open: the caller closes this object after adding its members.
	json_raw(j, "\"testRunArtifact\":{");
}

bool record_step_end_status(struct run_writer *w, int i, const char *status)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_step_end(&j, i + 1, status);
	return record_emit(w, &j);
}

bool record_step_open(struct run_writer *w, int i, const char *name)
{
	struct json_text j;
	record_step_begin(&j, i);
	json_raw(&j, "\"testStepStart\":{\"name\":");
	json_cstr(&j, name);
	json_raw(&j, "}}");
	return record_emit(w, &j);
}

bool record_step_error(struct run_writer *w, int i, const char *symptom, const char *message)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_step_error(&j, i + 1, symptom, message);
	return record_emit(w, &j);
}

// What the log says of a test whose group still held processes when it
// ended (they were stopped): a warning of its step, not a verdict.
bool record_step_leftovers(struct run_writer *w, int i, const char *program, int left)
{
	char text[RUNNER_LINE_MAX + 96];
	snprintf(text, sizeof text, "test %s left %d process%s behind: its group was stopped", program, left,
		 left == 1 ? "" : "es");
	struct json_text j;
	record_step_begin(&j, i);
	// The head stops where the message's value goes; the braces after it close the log and the
	// step artifact.
	report_log_head(RT_WARNING, &j);
	json_cstr(&j, text);
	json_raw(&j, "}}");
	return record_emit(w, &j);
}

bool record_run_error(struct run_writer *w, const char *symptom, const char *message)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_run_error(&j, symptom, message);
	return record_emit(w, &j);
}

bool record_run_end(struct run_writer *w, bool complete, bool pass)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	// The two values are independent: a test that exits with a nonzero status leaves the run
	// COMPLETE but FAIL.
	stream_run_end(&j, complete ? "COMPLETE" : "ERROR", pass ? "PASS" : "FAIL");
	return record_emit(w, &j);
}

void record_dut_info(struct json_text *j)
{
	// Zeroed, and its last byte is never offered to gethostname, so a name cut short is still
	// terminated.
	char host[256] = "";
	if (gethostname(host, sizeof host - 1) == -1)
		snprintf(host, sizeof host, "unknown");
	// The serial number the library reports: the 32-bit host id.
	char serial[16];
	// The cast drops sign extension where long is 64 bits: an id of -1 prints as 4294967295.
	snprintf(serial, sizeof serial, "%lu", (unsigned long)(uint32_t)gethostid());
	struct utsname un;
	if (uname(&un) == -1) {
		// After a failure the fields hold nothing usable, so each one printed below is set.
		snprintf(un.sysname, sizeof un.sysname, "unknown");
		un.release[0] = '\0';
		un.machine[0] = '\0';
	}
	char text[sizeof un.sysname + sizeof un.release + sizeof un.machine + 8];
	json_raw(j, "\"dutInfo\":{\"dutInfoId\":");
	json_cstr(j, host);
	json_raw(j, ",\"name\":");
	json_cstr(j, host);
	json_raw(j, ",\"platformInfos\":[{\"info\":");
	snprintf(text, sizeof text, "processors online: %ld", sysconf(_SC_NPROCESSORS_ONLN));
	json_cstr(j, text);
	json_raw(j, "},{\"info\":");
	snprintf(text, sizeof text, "%s %s %s", un.sysname, un.release, un.machine);
	json_cstr(j, text);
	json_raw(j, "}],\"hardwareInfos\":[{\"hardwareInfoId\":\"host\",\"name\":");
	json_cstr(j, host);
	json_raw(j, ",\"serialNumber\":");
	json_cstr(j, serial);
	json_raw(j, "}]}");
}

// A list too long for the line leaves j full; record_emit then refuses it and results_run_start
// gives the run no stream.
void record_parameters(struct json_text *j, const struct runner_list *list)
{
	json_raw(j, "\"parameters\":{\"testCount\":");
	json_long(j, list->count);
	json_raw(j, ",\"tests\":[");
	for (int i = 0; i < list->count; i++) {
		const struct runner_test *t = &list->tests[i];
		json_raw(j, i > 0 ? ",{\"name\":" : "{\"name\":");
		json_cstr(j, t->argv[0]);
		json_raw(j, ",\"arguments\":[");
		// argv[0] is already the name, so "a b c" gives the arguments ["b","c"], and a test
		// without arguments gives [].
		for (int a = 1; a < t->argc; a++) {
			if (a > 1)
				json_raw(j, ",");
			json_cstr(j, t->argv[a]);
		}
		json_raw(j, "],\"timeLimitSeconds\":");
		json_long(j, (long)t->limit_s);
		json_raw(j, "}");
	}
	json_raw(j, "]}");
}
