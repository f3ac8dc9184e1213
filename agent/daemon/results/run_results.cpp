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
#include <sys/utsname.h>
#include <unistd.h>

#include "agent_log.h"
#include "json_text.h"
#include "ocp_stream.h"
#include "report_artifact.h"
#include "write_trouble.h"

#ifndef SUITE_VERSION
#define SUITE_VERSION "unknown"
#endif

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr size_t kErrMax = 512;
constexpr size_t kNameMax = 80;
const char kSuffix[] = ".jsonl";

// Guards everything below: the run thread and the report reader both write.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int dir_fd = -1;
struct ocp_stream stream = {-1, 0, {0, 0}, "", {0, 0}, 0, "", {0, 0}, "", 0};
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

void write_failed(const char *err)
{
	write_trouble_failed(&trouble, err, stream.lost);
	stream.lost = 0;
}

// Writes the line at once, after any gathered ones.
void emit(const struct json_text *j)
{
	char err[kErrMax];
	if (j->full) {
		agent_log("results line not written: longer than %d bytes", (int)OCP_LINE_MAX);
		return;
	}
	unsigned long lost = stream.lost;
	if (ocp_write(&stream, j->buf, err, sizeof err) == 0)
		write_trouble_over(&trouble);
	else if (stream.lost > lost)
		write_failed(err);
	else
		agent_log("results line not written: %s", err);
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

void step_end_status(int i, const char *status)
{
	struct json_text j;
	step_begin(&j, i);
	json_raw(&j, "\"testStepEnd\":{\"status\":\"");
	json_raw(&j, status);
	json_raw(&j, "\"}}");
	emit(&j);
}

void step_open(int i, const char *name)
{
	struct json_text j;
	step_begin(&j, i);
	json_raw(&j, "\"testStepStart\":{\"name\":");
	json_cstr(&j, name);
	json_raw(&j, "}}");
	emit(&j);
}

void step_error(int i, const char *symptom, const char *message)
{
	struct json_text j;
	step_begin(&j, i);
	json_raw(&j, "\"error\":{\"symptom\":\"");
	json_raw(&j, symptom);
	json_raw(&j, "\",\"message\":");
	json_cstr(&j, message);
	json_raw(&j, "}}");
	emit(&j);
}

void run_error(const char *symptom, const char *message)
{
	struct json_text j;
	run_begin(&j);
	json_raw(&j, "\"error\":{\"symptom\":\"");
	json_raw(&j, symptom);
	json_raw(&j, "\",\"message\":");
	json_cstr(&j, message);
	json_raw(&j, "}}");
	emit(&j);
}

void run_end(bool complete, bool pass)
{
	struct json_text j;
	run_begin(&j);
	json_raw(&j, "\"testRunEnd\":{\"status\":\"");
	json_raw(&j, complete ? "COMPLETE" : "ERROR");
	json_raw(&j, "\",\"result\":\"");
	json_raw(&j, pass ? "PASS" : "FAIL");
	json_raw(&j, "\"}}");
	emit(&j);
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

// ---- A stream left open by an agent that was killed ----

struct stream_state {
	long last_seq = -1;
	struct timeval last = {0, 0};
	bool ended = false;
	bool open_steps[RUNNER_TESTS_MAX + 1] = {};
};

// Takes one line of the writer's own form apart.
void scan_line(const char *line, struct stream_state *st)
{
	long seq;
	char stamp[OCP_STAMP_SIZE];
	int used = 0;
	if (sscanf(line, "{\"sequenceNumber\":%ld,\"timestamp\":\"%31[^\"]\",%n", &seq, stamp, &used) < 2 ||
	    used == 0)
		return;
	st->last_seq = seq;
	struct timeval tv;
	if (ocp_parse_stamp(stamp, &tv))
		st->last = tv;
	const char *rest = line + used;
	if (strncmp(rest, "\"testRunArtifact\":{\"testRunEnd\"", 31) == 0) {
		st->ended = true;
		return;
	}
	int id = 0;
	int at = 0;
	if (sscanf(rest, "\"testStepArtifact\":{\"testStepId\":\"%d\",%n", &id, &at) < 1 || at == 0 ||
	    id < 1 || id > RUNNER_TESTS_MAX)
		return;
	if (strncmp(rest + at, "\"testStepStart\"", 15) == 0)
		st->open_steps[id] = true;
	else if (strncmp(rest + at, "\"testStepEnd\"", 13) == 0)
		st->open_steps[id] = false;
}

// Reads the stream, cuts a last line that was not finished, and ends it.
void end_left_open(const char *name)
{
	int fd = openat(dir_fd, name, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		agent_log("results/%s not checked: open: %s", name, strerror(errno));
		return;
	}
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
		agent_log("results/%s not checked: not a regular file of the agent's", name);
		close(fd);
		return;
	}
	static char line[OCP_LINE_MAX + 1];
	size_t have = 0;
	off_t offset = 0, complete_end = 0;
	struct stream_state state;
	char chunk[8192];
	ssize_t got;
	bool too_long = false;
	while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
		for (ssize_t k = 0; k < got; k++) {
			char c = chunk[k];
			if (c == '\n') {
				line[have] = '\0';
				if (!too_long)
					scan_line(line, &state);
				have = 0;
				too_long = false;
				complete_end = offset + k + 1;
			} else if (have < OCP_LINE_MAX) {
				line[have++] = c;
			} else {
				too_long = true;
			}
		}
		offset += got;
	}
	if (state.ended) {
		close(fd);
		return;
	}
	if (complete_end < st.st_size && ftruncate(fd, complete_end) == -1)
		agent_log("results/%s: unfinished last line not cut: ftruncate: %s", name, strerror(errno));
	ocp_adopt(&stream, fd, name, state.last_seq, &state.last);
	for (int id = 1; id <= RUNNER_TESTS_MAX; id++) {
		if (!state.open_steps[id])
			continue;
		step_error(id - 1, "agent-gone", "the agent ended while the test ran");
		step_end_status(id - 1, "ERROR");
	}
	run_error("run-cut-off", "the agent ended before the run did; ended by the next agent");
	run_end(false, false);
	ocp_close(&stream);
	write_trouble_over(&trouble);
	agent_log("results/%s: the run was cut off by the end of the previous agent; its stream is ended",
		  name);
}

// The newest stream by name: run ids sort by time.
void end_newest_if_open()
{
	int fd = dup(dir_fd);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		if (fd != -1)
			close(fd);
		agent_log("results folder not read: %s", strerror(errno));
		return;
	}
	char newest[NAME_MAX + 1] = "";
	const size_t suffix_len = sizeof kSuffix - 1;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		size_t n = strlen(e->d_name);
		if (n <= suffix_len || strcmp(e->d_name + n - suffix_len, kSuffix) != 0 || e->d_name[0] == '.')
			continue;
		if (strcmp(e->d_name, newest) > 0)
			snprintf(newest, sizeof newest, "%s", e->d_name);
	}
	closedir(d);
	if (newest[0] != '\0')
		end_left_open(newest);
}

}  // namespace

int results_init(const char *logfile, bool enabled, char *err, size_t errlen)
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
	if (mkdir(folder, kFolderMode) == -1 && errno != EEXIST) {
		snprintf(err, errlen, "mkdir %s: %s", folder, strerror(errno));
		return -1;
	}
	int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		snprintf(err, errlen, "open %s: %s", folder, strerror(errno));
		return -1;
	}
	// Nobody else may put or swap files in it: it is the agent's own.
	struct stat st;
	if (fstat(fd, &st) == -1 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
		snprintf(err, errlen, "%s is not a folder of the agent's own that only it can write", folder);
		close(fd);
		return -1;
	}
	if ((st.st_mode & 07777) != kFolderMode && fchmod(fd, kFolderMode) == -1) {
		snprintf(err, errlen, "fchmod %s: %s", folder, strerror(errno));
		close(fd);
		return -1;
	}
	pthread_mutex_lock(&lock);
	dir_fd = fd;
	end_newest_if_open();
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
	char file[64], err[kErrMax];
	snprintf(file, sizeof file, "%s%s", run_id, kSuffix);
	if (ocp_create(&stream, dir_fd, file, err, sizeof err) == -1) {
		agent_log("run %s has no results stream: %s", run_id, err);
		ocp_close(&stream);
		pthread_mutex_unlock(&lock);
		return;
	}
	tests = list;
	open_step = -1;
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
	emit(&j);
	pthread_mutex_unlock(&lock);
}

void results_step_start(int i)
{
	pthread_mutex_lock(&lock);
	if (stream.fd != -1 && tests != nullptr && i >= 0 && i < tests->count) {
		open_step = i;
		step_failed = false;
		snprintf(step_name, sizeof step_name, "%s", tests->tests[i].argv[0]);
		step_open(i, step_name);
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
	if (symptom != nullptr)
		step_error(i, symptom, how);
	bool pass = !step_failed && res->end == RUNNER_EXITED && res->status == 0;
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
	step_end_status(i, status);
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
	for (int i = first_unrun < 0 ? 0 : first_unrun; i < tests->count; i++) {
		step_open(i, tests->tests[i].argv[0]);
		step_end_status(i, "SKIP");
		run_complete = false;
		run_pass = false;
	}
	if (stopped)
		run_error("run-stopped", "the run was stopped before its end");
	run_end(run_complete && !stopped, run_pass && !stopped);
	ocp_close(&stream);
	// Lost to the end: counted now, not under the next run's stream.
	write_trouble_over(&trouble);
	tests = nullptr;
	open_step = -1;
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
	pthread_mutex_unlock(&lock);
}
