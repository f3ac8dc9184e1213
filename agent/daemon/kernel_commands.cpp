#include "kernel_commands.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <time.h>

#include "agent_log.h"
#include "kernel.h"
#include "kernel_names.h"
#include "kernel_run.h"
#include "kernel_state.h"
#include "runner.h"

namespace kernel {

namespace {

// A stop request waits this long beyond the grace time for the run to end.
constexpr int kStopWaitS = RUNNER_GRACE_S + 5;

}  // namespace

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

// Matches the first word of text; *rest is what follows it, blanks skipped.
bool word_is(const char *text, const char *word, const char **rest)
{
	size_t len = strlen(word);
	if (strncmp(text, word, len) != 0 || (text[len] != '\0' && !is_blank(text[len])))
		return false;
	const char *p = text + len;
	while (is_blank(*p))
		p++;
	*rest = p;
	return true;
}

void do_status(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	if (running) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// Names are written so that the reply never holds "idle".
		char source[kSourceMax * 3], program[kSourceMax * 3];
		kernel_name_put(source, sizeof source, run_source);
		kernel_name_put(program, sizeof program, loaded->tests[run_current].argv[0]);
		snprintf(reply, len, "running: test %d of %d, %s, for %ld s, run %s, from %s", run_current + 1,
			 run_total, program, (long)(now.tv_sec - current_since.tv_sec), g_run_id, source);
	} else if (results == RESULT) {
		snprintf(reply, len, "idle: last run %d tests, %d failed, %d errors, run %s", last_run, last_failed,
			 last_errors, g_run_id);
	} else {
		snprintf(reply, len, "idle: %s", results == CLEARED ? "run cleared" : "no run yet");
	}
	pthread_mutex_unlock(&lock);
}

namespace {

bool refuse_while_running(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	bool busy = running;
	pthread_mutex_unlock(&lock);
	if (busy)
		snprintf(reply, len, "ERROR a run is going");
	return busy;
}

// Copies a name without its trailing blanks; false when empty or too long.
bool take_name(const char *text, char *name, size_t size, const char *what, char *reply, size_t len)
{
	size_t name_len = strlen(text);
	while (name_len > 0 && is_blank(text[name_len - 1]))
		name_len--;
	if (name_len == 0) {
		snprintf(reply, len, "ERROR %s needs %s", what, strcmp(what, "load") == 0 ? "an option file" : "a name");
		return false;
	}
	if (name_len >= size) {
		snprintf(reply, len, "ERROR %s name too long", strcmp(what, "load") == 0 ? "option file" : "script");
		return false;
	}
	memcpy(name, text, name_len);
	name[name_len] = '\0';
	return true;
}

// Loads path as the tests of the next run: name as the command gave it,
// what it is ("option file", "script") and the command's word.
void load_list(const char *path, const char *name, const char *what, const char *word, char *reply,
	       size_t len)
{
	// Not cleared: runner_load fills each test it counts, and nothing reads
	// past the count. Clearing the whole list (about 1.2 MB) cost more than
	// the rest of a load.
	struct runner_list *list = (struct runner_list *)malloc(sizeof *list);
	if (list == nullptr) {
		snprintf(reply, len, "ERROR no memory for the tests: malloc: %s", strerror(errno));
		return;
	}
	char err[RUNNER_ERR_MAX];
	int rc = runner_load(path, bin_dir, list, err, sizeof err);
	if (rc == -1) {
		free(list);
		list = nullptr;
	}
	// A refused file leaves nothing loaded: a later start must not run the
	// tests of an earlier file by mistake.
	pthread_mutex_lock(&lock);
	free(loaded);
	loaded = list;
	snprintf(loaded_name, sizeof loaded_name, "%s", rc == -1 ? "" : name);
	snprintf(loaded_command, sizeof loaded_command, "%s %s", word, rc == -1 ? "" : name);
	pthread_mutex_unlock(&lock);
	if (rc == -1) {
		agent_log("%s %s not loaded: %s", what, name, err);
		snprintf(reply, len, "ERROR %s", err);
		return;
	}
	agent_log("loaded %s (%d tests)", name, list->count);
	snprintf(reply, len, "OK loaded %d tests from %s", list->count, name);
}

}  // namespace

void do_load(const char *file, char *reply, size_t len)
{
	if (refuse_while_running(reply, len))
		return;
	char name[kSourceMax];
	if (!take_name(file, name, sizeof name, "load", reply, len))
		return;
	char path[PATH_MAX];
	int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name)
			       : snprintf(path, sizeof path, "%s/%s", options_dir, name);
	if (n >= (int)sizeof path) {
		snprintf(reply, len, "ERROR option file name too long");
		return;
	}
	load_list(path, name, "option file", "load", reply, len);
}

// "script NAME": a suite script, by its name in the scripts folder.
void do_script(const char *text, char *reply, size_t len)
{
	if (refuse_while_running(reply, len))
		return;
	char name[kSourceMax];
	if (!take_name(text, name, sizeof name, "script", reply, len))
		return;
	if (strchr(name, '/') != nullptr || name[0] == '.') {
		snprintf(reply, len, "ERROR script name with '/' or a leading '.' refused");
		return;
	}
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s/%s", scripts_dir, name) >= (int)sizeof path) {
		snprintf(reply, len, "ERROR script name too long");
		return;
	}
	load_list(path, name, "script", "script", reply, len);
}

void do_reset(char *reply, size_t len)
{
	if (refuse_while_running(reply, len))
		return;
	pthread_mutex_lock(&lock);
	results = CLEARED;
	pthread_mutex_unlock(&lock);
	snprintf(reply, len, "OK run cleared");
}

void do_start(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	if (running) {
		pthread_mutex_unlock(&lock);
		snprintf(reply, len, "ERROR a run is going");
		return;
	}
	if (loaded == nullptr) {
		pthread_mutex_unlock(&lock);
		snprintf(reply, len, "ERROR nothing loaded");
		return;
	}
	if (!run_thread_started || quitting) {
		pthread_mutex_unlock(&lock);
		snprintf(reply, len, "ERROR the agent is stopping");
		return;
	}
	run_begin();
	memcpy(go_run_id, g_run_id, sizeof go_run_id);
	go_total = run_total;
	go_pending = true;
	pthread_mutex_unlock(&lock);
	snprintf(reply, len, "DONE started %d tests", go_total);
}

// "stop": the running test's group is stopped, no further test starts, and
// the reply comes when the run has ended.
void do_stop(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	if (!running) {
		pthread_mutex_unlock(&lock);
		snprintf(reply, len, "ERROR no run is going");
		return;
	}
	char id[RUN_ID_SIZE];
	snprintf(id, sizeof id, "%s", g_run_id);
	stop_requested = true;
	raise_stop();
	agent_log("run %s stopped by request", id);
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += kStopWaitS;
	int rc = 0;
	while (running && strcmp(g_run_id, id) == 0 && rc == 0)
		rc = pthread_cond_timedwait(&cond, &lock, &until);
	bool ended = !(running && strcmp(g_run_id, id) == 0);
	pthread_mutex_unlock(&lock);
	if (ended)
		snprintf(reply, len, "DONE stopped %s", id);
	else
		snprintf(reply, len, "ERROR run %s told to stop, still ending after %d s", id, kStopWaitS);
}

// "follow RUNID N": how test N (from 1) of that run ended, "pending" while
// it has not, and the run's summary once N is past its last test.
void do_follow(const char *text, char *reply, size_t len)
{
	char id[RUN_ID_SIZE];
	int n = 0;
	char extra;
	if (sscanf(text, "%47s %d %c", id, &n, &extra) != 2 || n < 1) {
		snprintf(reply, len, "ERROR follow needs a run id and a test number from 1");
		return;
	}
	pthread_mutex_lock(&lock);
	if (strcmp(id, g_run_id) != 0 || (!running && results != RESULT)) {
		pthread_mutex_unlock(&lock);
		snprintf(reply, len, "ERROR no run %s", id);
		return;
	}
	if (n <= run_ended_tests)
		snprintf(reply, len, "test %d of %d: %s", n, run_total, run_results[n - 1]);
	else if (running)
		snprintf(reply, len, "pending: test %d of %d", n, run_total);
	else
		snprintf(reply, len, "run ended: %d tests run, %d failed, %d errors reported, run %s", last_run,
			 last_failed, last_errors, g_run_id);
	pthread_mutex_unlock(&lock);
}

}  // namespace kernel
