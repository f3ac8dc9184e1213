#include "run_results.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "json_text.h"
#include "late_step_end.h"
#include "ocp_stream.h"
#include "report_artifact.h"
#include "stream_end.h"
#include "write_trouble.h"

#ifndef SUITE_VERSION
#define SUITE_VERSION "unknown"
#endif

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr size_t kErrMax = 512;
constexpr size_t kNameMax = REPORT_PROGRAM_NAME_MAX + 1;	// a step's name, as its reports carry it
const char kSuffix[] = ".jsonl";

// Guards everything below: the run thread and the report reader both write.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// The folder's path, "" when the agent writes no streams, and the folder it
// found there at the last run's start: that run's stream is made in it.
char folder_path[PATH_MAX];
int dir_fd = -1;
struct ocp_stream stream = {-1, 0, {0, 0}, "", {0, 0}, 0, "", {0, 0}, "", 0, false};
const struct runner_list *tests;	// the run's list, while the run goes
int open_step = -1;			// index of the step that runs, -1 none
bool step_failed;			// it has a FAIL diagnosis
bool run_complete, run_pass;		// so far, over the steps that ended
char step_name[kNameMax];

// The head of a log line's members, by report type: for the step it was made
// for (-1 outside a step); len 0 when not made yet.
struct log_head {
	int step;
	size_t len;
	char text[128];
};
struct log_head log_heads[RT_COMMAND + 1];

// The body of the next line; large enough for any line the writer takes.
char body[OCP_LINE_MAX];

// The stream's writes that fail: said when it begins and when it ends.
struct write_trouble trouble;
// Lines of the run's stream that are not in its file, and why the first was
// not: the stream then gets an ending that says so instead of its own.
unsigned long stream_lost;
char stream_first_err[kErrMax];
// The open step's testStepStart is in the file: none of its lines is
// written before it is.
bool step_in_file;
// When the run's steps ended (by index; unset: not yet), and the run: the
// moments that an end written late stands for.
struct timeval step_ended[RUNNER_TESTS_MAX];
struct timeval run_ended;
// A step whose start is in the file and whose end is not: no later line of
// the stream is written before that end is.
struct late_step_end step_owed = {-1, false, {0, 0}};

const char kIncomplete[] = "results-incomplete";
const char kStepIncomplete[] = "the agent could not write the rest of this test's results";

void write_failed(const char *err)
{
	if (stream_lost == 0)
		snprintf(stream_first_err, sizeof stream_first_err, "%s", err);
	stream_lost += stream.lost;
	write_trouble_failed(&trouble, err, stream.lost);
	stream.lost = 0;
}

// Before a later line: the end a step still owes, with the moment it ended.
// False while it cannot be written: the one line waiting for it is lost.
bool owed_step_end_written()
{
	if (!late_step_end_owed(&step_owed))
		return true;
	char err[kErrMax];
	if (stream.pending_len > 0 && ocp_flush(&stream, err, sizeof err) == -1)
		write_failed(err);
	if (late_step_end_write(&step_owed, &stream, kIncomplete, kStepIncomplete, err, sizeof err) == 0)
		return true;
	stream.lost++;
	write_failed(err);
	return false;
}

// Lines not even tried (their step has no start in the file): lost too.
void not_tried(unsigned long lines)
{
	stream.lost += lines;
	write_failed("the step's start is not written");
}

// Writes the line at once, after any gathered ones; true when it is in the
// file.
bool emit(const struct json_text *j)
{
	char err[kErrMax];
	if (j->full) {
		agent_log("results line not written: longer than %d bytes", (int)OCP_LINE_MAX);
		return false;
	}
	if (!owed_step_end_written())
		return false;
	unsigned long lost = stream.lost;
	if (ocp_write(&stream, j->buf, err, sizeof err) == 0) {
		write_trouble_over(&trouble);
		return true;
	}
	if (stream.lost > lost)
		write_failed(err);
	else
		agent_log("results line not written: %s", err);
	return false;
}

void step_members(struct json_text *j, int i)
{
	json_raw(j, "\"testStepArtifact\":{\"testStepId\":\"");
	json_long(j, i + 1);
	json_raw(j, "\",");
}

void step_begin(struct json_text *j, int i)
{
	json_init(j, body, sizeof body);
	step_members(j, i);
}

void run_begin(struct json_text *j)
{
	json_init(j, body, sizeof body);
	json_raw(j, "\"testRunArtifact\":{");
}

bool step_end_status(int i, const char *status)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_step_end(&j, i + 1, status);
	return emit(&j);
}

bool step_open(int i, const char *name)
{
	struct json_text j;
	step_begin(&j, i);
	json_raw(&j, "\"testStepStart\":{\"name\":");
	json_cstr(&j, name);
	json_raw(&j, "}}");
	return emit(&j);
}

bool step_error(int i, const char *symptom, const char *message)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_step_error(&j, i + 1, symptom, message);
	return emit(&j);
}

// What the log says of a test whose group still held processes when it
// ended (they were stopped): a warning of its step, not a verdict.
bool step_leftovers(int i, const char *program, int left)
{
	char text[RUNNER_LINE_MAX + 96];
	snprintf(text, sizeof text, "test %s left %d process%s behind: its group was stopped", program, left,
		 left == 1 ? "" : "es");
	struct json_text j;
	step_begin(&j, i);
	report_log_head(RT_WARNING, &j);
	json_cstr(&j, text);
	json_raw(&j, "}}");
	return emit(&j);
}

bool run_error(const char *symptom, const char *message)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_run_error(&j, symptom, message);
	return emit(&j);
}

bool run_end(bool complete, bool pass)
{
	struct json_text j;
	json_init(&j, body, sizeof body);
	stream_run_end(&j, complete ? "COMPLETE" : "ERROR", pass ? "PASS" : "FAIL");
	return emit(&j);
}

void dut_info(struct json_text *j)
{
	char host[256] = "";
	if (gethostname(host, sizeof host - 1) == -1)
		snprintf(host, sizeof host, "unknown");
	// The serial number the library reports: the 32-bit host id.
	char serial[16];
	snprintf(serial, sizeof serial, "%lu", (unsigned long)(uint32_t)gethostid());
	struct utsname un;
	if (uname(&un) == -1) {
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

void parameters(struct json_text *j, const struct runner_list *list)
{
	json_raw(j, "\"parameters\":{\"testCount\":");
	json_long(j, list->count);
	json_raw(j, ",\"tests\":[");
	for (int i = 0; i < list->count; i++) {
		const struct runner_test *t = &list->tests[i];
		json_raw(j, i > 0 ? ",{\"name\":" : "{\"name\":");
		json_cstr(j, t->argv[0]);
		json_raw(j, ",\"arguments\":[");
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

// ---- Streams whose end the run's writer could not write ----

// A stream owes its end: its run ended (or its agent did) while lines of it
// could not be written. It is ended, saying so, as soon as the agent can
// write again: at the next run's start and end, after a drain (at most once
// a second), once when the agent stops, and by the next agent.
struct owed_end {
	int dir_fd;			// the folder it is in, its own descriptor
	char name[64];
	struct stream_ending ending;
	unsigned long unlogged;		// lost lines the log has not counted yet
	char first_err[kErrMax];
	struct stream_scan scan;	// what the last try read of it
};
constexpr int kOwedMax = 16;
constexpr long kOwedRetryNs = 1000000000L;
// Streams without an end that the agent's start tries to end.
constexpr int kStartEndsMax = kOwedMax;
struct owed_end owed[kOwedMax];
int owed_count;
struct timespec owed_tried;

// A place for one more stream that owes its end, in the folder dir (its
// descriptor is duplicated: the stream stays in the folder it was made in,
// whatever lies at the folder's path by the time it is ended). nullptr, said
// in the log, when there is none.
struct owed_end *new_owed(int dir, const char *name)
{
	int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
	if (fd == -1) {
		agent_log("results/%s stays without its end until the agent starts again: fcntl F_DUPFD_CLOEXEC: %s",
			  name, strerror(errno));
		return nullptr;
	}
	if (owed_count == kOwedMax) {
		agent_log("results/%s stays without its end until the agent starts again", owed[0].name);
		close(owed[0].dir_fd);
		memmove(&owed[0], &owed[1], sizeof owed[0] * (kOwedMax - 1));
		owed_count--;
	}
	struct owed_end *o = &owed[owed_count++];
	o->dir_fd = fd;
	snprintf(o->name, sizeof o->name, "%s", name);
	return o;
}

void owe_end(const char *name, const char *result, unsigned long lost, const char *why)
{
	struct owed_end *o = new_owed(dir_fd, name);
	if (o == nullptr)
		return;
	o->ending.step_symptom = kIncomplete;
	o->ending.step_message = kStepIncomplete;
	o->ending.run_symptom = kIncomplete;
	snprintf(o->ending.run_message, sizeof o->ending.run_message,
		 "%lu results lines were not written: %.400s", lost, why);
	o->ending.result = result;
	o->ending.at_last_time = false;
	o->ending.run_ended = run_ended;
	memcpy(o->ending.step_ended, step_ended, sizeof o->ending.step_ended);
	o->scan = {};
	// A count that the log could not take as the run ended goes to it
	// with the end.
	o->unlogged = trouble.failing ? trouble.lost : 0;
	snprintf(o->first_err, sizeof o->first_err, "%s", trouble.failing ? trouble.first_err : why);
	trouble.failing = false;
	trouble.lost = 0;
	trouble.first_err[0] = '\0';
}

// Tries to end every stream that owes its end; keeps those that still fail.
void end_owed()
{
	clock_gettime(CLOCK_MONOTONIC, &owed_tried);
	int kept = 0;
	for (int k = 0; k < owed_count; k++) {
		struct owed_end *o = &owed[k];
		char err[kErrMax];
		enum stream_end_rc rc = stream_end(o->dir_fd, o->name, &o->ending, &o->scan, err, sizeof err);
		if (rc == STREAM_NOT_WRITTEN) {
			if (kept != k)
				owed[kept] = *o;
			kept++;
			continue;
		}
		close(o->dir_fd);
		if (o->unlogged > 0)
			agent_log("%lu results lines were not written: %s", o->unlogged, o->first_err);
		if (rc == STREAM_ENDED)
			agent_log("results/%s is ended: it is incomplete", o->name);
		else if (rc == STREAM_NOT_OURS)
			agent_log("results/%s not ended: %s", o->name, err);
	}
	owed_count = kept;
}

// After a drain: a try a second while streams owe their end.
void end_owed_now_and_then()
{
	if (owed_count == 0)
		return;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long ns = (long)(now.tv_sec - owed_tried.tv_sec) * 1000000000L + (now.tv_nsec - owed_tried.tv_nsec);
	if (ns >= kOwedRetryNs)
		end_owed();
}

// At the agent's start: a stream of the run that a killed agent had going
// (cut_off_run) is ended as cut off; any other that has no end lost it to a
// failed write, and is ended as incomplete.
void end_left_open(const char *name, bool cut_off)
{
	struct stream_ending e = {};
	if (cut_off) {
		e.step_symptom = "agent-gone";
		e.step_message = "the agent ended while the test ran";
		e.run_symptom = "run-cut-off";
		snprintf(e.run_message, sizeof e.run_message, "%s",
			 "the agent ended before the run did; ended by the next agent");
		e.result = "FAIL";
	} else {
		e.step_symptom = kIncomplete;
		e.step_message = kStepIncomplete;
		e.run_symptom = kIncomplete;
		snprintf(e.run_message, sizeof e.run_message, "%s",
			 "the agent could not write the end of this stream; ended by a later agent");
		e.result = "NOT_APPLICABLE";
	}
	// This agent came after the run: its end is the last time the stream
	// holds, not the time this agent got to it.
	e.at_last_time = true;
	char err[kErrMax];
	struct stream_scan scan = {};
	switch (stream_end(dir_fd, name, &e, &scan, err, sizeof err)) {
	case STREAM_HAD_END:
		return;
	case STREAM_NOT_OURS:
		agent_log("results/%s not checked: %s", name, err);
		return;
	case STREAM_NOT_WRITTEN:
		agent_log("results/%s has no end, and it cannot be written yet: %s", name, err);
		if (owed_count < kOwedMax) {
			struct owed_end *o = new_owed(dir_fd, name);
			if (o == nullptr)
				return;
			o->ending = e;
			o->unlogged = 0;
			o->first_err[0] = '\0';
			o->scan = scan;
		}
		return;
	case STREAM_ENDED:
		break;
	}
	if (cut_off)
		agent_log("results/%s: the run was cut off by the end of the previous agent; its stream is ended",
			  name);
	else
		agent_log("results/%s had no end: the agent could not write it; its stream is ended", name);
}

// Every stream in the folder that has no end.
void end_all_left_open(const char *cut_off_run)
{
	int fd = dup(dir_fd);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		if (fd != -1)
			close(fd);
		agent_log("results folder not read: %s", strerror(errno));
		return;
	}
	char cut_off_name[kNameMax] = "";
	if (cut_off_run[0] != '\0')
		snprintf(cut_off_name, sizeof cut_off_name, "%s%s", cut_off_run, kSuffix);
	const size_t suffix_len = sizeof kSuffix - 1;
	int left_open = 0;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		size_t n = strlen(e->d_name);
		if (n <= suffix_len || strcmp(e->d_name + n - suffix_len, kSuffix) != 0 || e->d_name[0] == '.')
			continue;
		if (stream_has_end(dir_fd, e->d_name))
			continue;
		// Each is read only in part, and only so many: the start is
		// not held up by what lies in the folder.
		if (left_open == kStartEndsMax) {
			agent_log("results/%s has no end: left for a later agent (more than %d streams without an end)",
				  e->d_name, kStartEndsMax);
			continue;
		}
		left_open++;
		end_left_open(e->d_name, strcmp(e->d_name, cut_off_name) == 0);
	}
	closedir(d);
}

// Makes the folder at path when it is missing and opens it; nobody else may
// put or swap files in it: it must be the agent's own, a folder (not a link)
// that only it can write. The descriptor, or -1 with the reason in err.
int open_folder(const char *path, char *err, size_t errlen)
{
	if (mkdir(path, kFolderMode) == -1 && errno != EEXIST) {
		snprintf(err, errlen, "mkdir %s: %s", path, strerror(errno));
		return -1;
	}
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		snprintf(err, errlen, "open %s: %s", path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
		snprintf(err, errlen, "%s is not a folder of the agent's own that only it can write", path);
		close(fd);
		return -1;
	}
	if ((st.st_mode & 07777) != kFolderMode && fchmod(fd, kFolderMode) == -1) {
		snprintf(err, errlen, "fchmod %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

// At a run's start: the folder is found by its path again, as kivcmd finds
// it, so that a folder moved away and made again, or one mounted over it,
// gets the run's stream. False, with the reason in err, when the one there
// now cannot be used; dir_fd is then the one before, for no new stream.
// Called with the lock held.
bool refind_folder(char *err, size_t errlen)
{
	int fd = open_folder(folder_path, err, errlen);
	if (fd == -1)
		return false;
	struct stat now, before;
	if (fstat(fd, &now) == 0 && fstat(dir_fd, &before) == 0 && now.st_dev == before.st_dev &&
	    now.st_ino == before.st_ino) {
		close(fd);
		return true;
	}
	agent_log("results folder %s is another than before: streams go to the one there now", folder_path);
	close(dir_fd);
	dir_fd = fd;
	return true;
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
	int fd = open_folder(folder, err, errlen);
	if (fd == -1)
		return -1;
	pthread_mutex_lock(&lock);
	memcpy(folder_path, folder, sizeof folder_path);
	dir_fd = fd;
	end_all_left_open(cut_off_run);
	pthread_mutex_unlock(&lock);
	return 0;
}

void results_run_start(const char *run_id, const char *name, const char *command,
		       const struct runner_list *list)
{
	pthread_mutex_lock(&lock);
	if (dir_fd == -1) {
		pthread_mutex_unlock(&lock);
		return;
	}
	ocp_close(&stream);
	write_trouble_over(&trouble);
	// An earlier stream is ended before this one begins.
	end_owed();
	stream_lost = 0;
	stream_first_err[0] = '\0';
	char file[64], err[kErrMax];
	if (!refind_folder(err, sizeof err)) {
		agent_log("run %s has no results stream: %s", run_id, err);
		pthread_mutex_unlock(&lock);
		return;
	}
	snprintf(file, sizeof file, "%s%s", run_id, kSuffix);
	if (ocp_create(&stream, dir_fd, file, err, sizeof err) == -1) {
		agent_log("run %s has no results stream: %s", run_id, err);
		ocp_close(&stream);
		pthread_mutex_unlock(&lock);
		return;
	}
	tests = list;
	open_step = -1;
	late_step_end_clear(&step_owed);
	memset(step_ended, 0, sizeof step_ended);
	timerclear(&run_ended);
	run_complete = true;
	run_pass = true;
	struct json_text j;
	run_begin(&j);
	json_raw(&j, "\"testRunStart\":{\"name\":");
	json_cstr(&j, name);
	json_raw(&j, ",\"version\":\"" SUITE_VERSION "\",\"commandLine\":");
	json_cstr(&j, command);
	json_raw(&j, ",");
	parameters(&j, list);
	json_raw(&j, ",");
	dut_info(&j);
	json_raw(&j, ",\"metadata\":{\"runId\":");
	json_cstr(&j, run_id);
	json_raw(&j, "}}}");
	// Without its start no line of the run would be valid: no stream.
	if (!emit(&j)) {
		ocp_close(&stream);
		unlinkat(dir_fd, file, 0);
		write_trouble_over(&trouble);
		agent_log("run %s has no results stream: its start could not be written", run_id);
		tests = nullptr;
	}
	pthread_mutex_unlock(&lock);
}

void results_step_start(int i)
{
	pthread_mutex_lock(&lock);
	if (stream.fd != -1 && tests != nullptr && i >= 0 && i < tests->count) {
		open_step = i;
		step_failed = false;
		snprintf(step_name, sizeof step_name, "%s", tests->tests[i].argv[0]);
		step_in_file = step_open(i, step_name);
	}
	pthread_mutex_unlock(&lock);
}

void results_step_end(int i, const struct runner_result *res, const char *how)
{
	pthread_mutex_lock(&lock);
	if (stream.fd == -1 || open_step != i) {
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
		step_in_file = step_open(i, step_name);
	if (!step_in_file) {
		not_tried(2 + (res->left > 0) + (symptom != nullptr) + pass);
		run_complete = run_complete && strcmp(status, "COMPLETE") == 0;
		run_pass = run_pass && pass;
		open_step = -1;
		pthread_mutex_unlock(&lock);
		return;
	}
	// How the test ended, in the agent's words, for readers of the stream.
	struct json_text j;
	step_begin(&j, i);
	json_raw(&j, "\"extension\":{\"name\":\"diagmond.testEnd\",\"content\":{\"how\":");
	json_cstr(&j, how);
	if (res->end == RUNNER_EXITED || res->end == RUNNER_SIGNALED) {
		json_raw(&j, res->end == RUNNER_EXITED ? ",\"exitStatus\":" : ",\"signal\":");
		json_long(&j, res->status);
	}
	json_raw(&j, "}}}");
	emit(&j);
	if (res->left > 0)
		step_leftovers(i, tests->tests[i].argv[0], res->left);
	if (symptom != nullptr)
		step_error(i, symptom, how);
	if (pass) {
		step_begin(&j, i);
		json_raw(&j, "\"diagnosis\":{\"verdict\":");
		char verdict[kNameMax + 16];
		snprintf(verdict, sizeof verdict, "%s passed", step_name);
		json_cstr(&j, verdict);
		json_raw(&j, ",\"type\":\"PASS\",\"message\":");
		json_cstr(&j, how);
		json_raw(&j, "}}");
		emit(&j);
	}
	// Its end is written before the stream goes on.
	if (!step_end_status(i, status))
		late_step_end_owe(&step_owed, i, &step_ended[i]);
	run_complete = run_complete && strcmp(status, "COMPLETE") == 0;
	run_pass = run_pass && pass;
	open_step = -1;
	pthread_mutex_unlock(&lock);
}

void results_run_end(int first_unrun, bool stopped)
{
	pthread_mutex_lock(&lock);
	if (stream.fd == -1 || tests == nullptr) {
		pthread_mutex_unlock(&lock);
		return;
	}
	gettimeofday(&run_ended, nullptr);
	for (int i = first_unrun < 0 ? 0 : first_unrun; i < tests->count; i++) {
		step_ended[i] = run_ended;
		if (step_open(i, tests->tests[i].argv[0]))
			step_end_status(i, "SKIP");
		else
			not_tried(1);
		run_complete = false;
		run_pass = false;
	}
	if (stopped)
		run_error("run-stopped", "the run was stopped before its end");
	bool pass = run_pass && !stopped;
	// A stream that lost lines does not end as if it were whole.
	if (stream_lost == 0)
		run_end(run_complete && !stopped, pass);
	char name[sizeof stream.name];
	snprintf(name, sizeof name, "%s", stream.name);
	ocp_close(&stream);
	if (stream_lost > 0) {
		// The count goes to the log as the run ends; one that the log
		// cannot take either is kept for when the end is written.
		write_trouble_count(&trouble);
		owe_end(name, pass ? "PASS" : "FAIL", stream_lost, stream_first_err);
		end_owed();
	}
	// Lost to the end: counted now, not under the next run's stream.
	write_trouble_over(&trouble);
	tests = nullptr;
	open_step = -1;
	late_step_end_clear(&step_owed);
	pthread_mutex_unlock(&lock);
}

void results_report(const struct parsed_report *r)
{
	pthread_mutex_lock(&lock);
	if (stream.fd == -1 || tests == nullptr) {
		pthread_mutex_unlock(&lock);
		return;
	}
	bool in_step = open_step >= 0 && (!r->numbered || report_is_from(r, step_name));
	if (in_step && !step_in_file && !(step_in_file = step_open(open_step, step_name))) {
		not_tried(1);
		if (report_is_failure(r))
			step_failed = true;
		pthread_mutex_unlock(&lock);
		return;
	}
	if (!owed_step_end_written()) {
		if (in_step && report_is_failure(r))
			step_failed = true;
		pthread_mutex_unlock(&lock);
		return;
	}
	// Made in place among the gathered lines: no copy of its own.
	struct json_text j;
	char err[kErrMax];
	int rc = ocp_append_begin(&stream, &j, err, sizeof err);
	if (rc >= 0) {
		if ((in_step && report_is_failure(r)) || r->type < 1 || r->type > RT_COMMAND) {
			if (in_step)
				step_members(&j, open_step);
			else
				json_raw(&j, "\"testRunArtifact\":{");
			report_artifact(r, in_step, &j);
		} else {
			// A log's members up to its message are the same for every
			// report of one type in one step: made once.
			struct log_head *h = &log_heads[r->type];
			int step = in_step ? open_step : -1;
			if (h->step != step || h->len == 0) {
				struct json_text head;
				json_init(&head, h->text, sizeof h->text);
				if (in_step)
					step_members(&head, open_step);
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
			write_failed(err);
		rc = ocp_append_end(&stream, &j, err, sizeof err);
	}
	if (rc == -1)
		agent_log("results line not written: %s", err);
	if (in_step && report_is_failure(r))
		step_failed = true;
	pthread_mutex_unlock(&lock);
}

void results_flush(void)
{
	pthread_mutex_lock(&lock);
	char err[kErrMax];
	bool gathered = stream.pending_len > 0;
	if (ocp_flush(&stream, err, sizeof err) == -1)
		write_failed(err);
	else if (gathered)
		write_trouble_over(&trouble);
	end_owed_now_and_then();
	pthread_mutex_unlock(&lock);
}

void results_stop(void)
{
	pthread_mutex_lock(&lock);
	if (owed_count > 0)
		end_owed();
	// The next agent's end cannot say how many lines this one lost: the log
	// does, now.
	for (int k = 0; k < owed_count; k++) {
		if (owed[k].unlogged > 0)
			agent_log("%lu results lines were not written: %s", owed[k].unlogged, owed[k].first_err);
		agent_log("results/%s has no end: it could not be written as the agent stopped; left for the next agent",
			  owed[k].name);
		close(owed[k].dir_fd);
	}
	owed_count = 0;
	pthread_mutex_unlock(&lock);
}
