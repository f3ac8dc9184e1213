#include "kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "report_reader.h"
#include "report_views.h"
#include "results/run_results.h"
#include "run_id.h"
#include "runner.h"

char g_run_id[RUN_ID_SIZE];

namespace {

enum result_state { NO_RUN, CLEARED, RESULT };

char bin_dir[PATH_MAX];
char options_dir[PATH_MAX];

// Becomes readable (and stays so) when the agent stops: the run's test is
// stopped and no further test starts.
int stop_pipe[2] = {-1, -1};

// Guards everything below. Only the command loop loads, resets and starts;
// the run thread reads the loaded list while `running` is set and does not
// touch it once it has cleared it.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
struct runner_list *loaded;
char loaded_name[PATH_MAX];
bool running;
bool run_thread_joinable;
pthread_t run_thread;
int run_total;
int run_current;		// index of the test that runs or is about to
struct timespec current_since;
int run_errors;
result_state results = NO_RUN;
int last_run, last_failed, last_errors;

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

bool stop_requested()
{
	struct pollfd pfd = {stop_pipe[0], POLLIN, 0};
	return poll(&pfd, 1, 0) == 1;
}

double seconds_since(const struct timespec *since)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)(now.tv_sec - since->tv_sec) + (double)(now.tv_nsec - since->tv_nsec) / 1e9;
}

void *run_tests(void *)
{
	int ran = 0, failed = 0;
	bool stopped = false;
	struct timespec run_since;
	clock_gettime(CLOCK_MONOTONIC, &run_since);
	for (int i = 0; i < loaded->count; i++) {
		if (stop_requested()) {
			stopped = true;
			break;
		}
		const struct runner_test *t = &loaded->tests[i];
		pthread_mutex_lock(&lock);
		run_current = i;
		clock_gettime(CLOCK_MONOTONIC, &current_since);
		pthread_mutex_unlock(&lock);

		results_step_start(i);
		struct runner_proc proc;
		struct runner_result res;
		if (runner_spawn(t, bin_dir, agent_log_fd(), &proc, &res) == 0) {
			views_test_started(t->argv[0], proc.pid);
			agent_log("test %s started (pid %d), run %s", t->argv[0], (int)proc.pid, g_run_id);
			runner_wait(&proc, t, stop_pipe[0], &res);
		}
		char how[RUNNER_ERR_MAX];
		runner_describe(&res, t, how, sizeof how);
		agent_log("test %s %s, run %s", t->argv[0], how, g_run_id);
		// The test's last reports belong to its step: read them first.
		if (reports_sync() == -1)
			agent_log("test %s: reports still on the queue may be missing from its results", t->argv[0]);
		results_step_end(i, &res, how);
		if (res.end == RUNNER_STOPPED && res.call == nullptr)
			stopped = true;
		ran++;
		if (runner_failed(&res))
			failed++;
		views_test_ended(t->argv[0], !runner_failed(&res), seconds_since(&current_since));
	}
	// The tests' last reports may still be on the queue: they count.
	if (reports_sync() == -1)
		agent_log("run's error count may miss reports still on the queue");

	pthread_mutex_lock(&lock);
	int errors = run_errors;
	pthread_mutex_unlock(&lock);
	results_run_end(ran, stopped);
	agent_log("run ended: %d tests run, %d failed, %d errors reported, run %s", ran, failed, errors,
		  g_run_id);
	views_run_ended(failed == 0 && errors == 0, seconds_since(&run_since));
	pthread_mutex_lock(&lock);
	last_run = ran;
	last_failed = failed;
	last_errors = errors;
	results = RESULT;
	running = false;
	pthread_mutex_unlock(&lock);
	return nullptr;
}

// Joins the thread of the run that has ended or was told to stop, if any.
// Called with the lock held; returns with it held.
void join_run_thread(const char *which)
{
	bool joinable = run_thread_joinable;
	run_thread_joinable = false;
	if (!joinable)
		return;
	pthread_mutex_unlock(&lock);
	int rc = pthread_join(run_thread, nullptr);
	if (rc != 0)
		agent_log("pthread_join (%s): %s", which, strerror(rc));
	pthread_mutex_lock(&lock);
}

void do_status(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	if (running) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		snprintf(reply, len, "running: test %d of %d, %s, for %ld s, run %s", run_current + 1, run_total,
			 loaded->tests[run_current].argv[0], (long)(now.tv_sec - current_since.tv_sec), g_run_id);
	} else if (results == RESULT) {
		snprintf(reply, len, "idle: last run %d tests, %d failed, %d errors, run %s", last_run, last_failed,
			 last_errors, g_run_id);
	} else {
		snprintf(reply, len, "idle: %s", results == CLEARED ? "run cleared" : "no run yet");
	}
	pthread_mutex_unlock(&lock);
}

bool refuse_while_running(char *reply, size_t len)
{
	pthread_mutex_lock(&lock);
	bool busy = running;
	pthread_mutex_unlock(&lock);
	if (busy)
		snprintf(reply, len, "ERROR a run is going");
	return busy;
}

void do_load(const char *file, char *reply, size_t len)
{
	if (refuse_while_running(reply, len))
		return;
	char name[PATH_MAX];
	size_t name_len = strlen(file);
	while (name_len > 0 && is_blank(file[name_len - 1]))
		name_len--;
	if (name_len == 0) {
		snprintf(reply, len, "ERROR load needs an option file");
		return;
	}
	if (name_len >= sizeof name) {
		snprintf(reply, len, "ERROR option file name too long");
		return;
	}
	memcpy(name, file, name_len);
	name[name_len] = '\0';

	char path[PATH_MAX];
	int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name)
			       : snprintf(path, sizeof path, "%s/%s", options_dir, name);
	if (n >= (int)sizeof path) {
		snprintf(reply, len, "ERROR option file name too long");
		return;
	}
	// Not cleared: runner_load fills each test it counts, and nothing reads
	// past the count. Clearing the whole list (about 1.2 MB) cost more than
	// the rest of a load.
	struct runner_list *list = (struct runner_list *)malloc(sizeof *list);
	if (list == nullptr) {
		snprintf(reply, len, "ERROR no memory for the option file: malloc: %s", strerror(errno));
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
	snprintf(loaded_name, sizeof loaded_name, "%s", name);
	pthread_mutex_unlock(&lock);
	if (rc == -1) {
		agent_log("option file %s not loaded: %s", name, err);
		snprintf(reply, len, "ERROR %s", err);
		return;
	}
	agent_log("loaded %s (%d tests)", name, list->count);
	snprintf(reply, len, "OK loaded %d tests from %s", list->count, name);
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
	// The previous run has ended; its thread is gone or about to go.
	join_run_thread("previous run");
	int total = loaded->count;
	running = true;
	run_total = total;
	run_current = 0;
	run_errors = 0;
	clock_gettime(CLOCK_MONOTONIC, &current_since);
	run_id_make(g_run_id, sizeof g_run_id);
	char command[PATH_MAX + 8];
	snprintf(command, sizeof command, "load %s", loaded_name);
	results_run_start(g_run_id, loaded_name, command, loaded);
	char run_id[RUN_ID_SIZE];
	memcpy(run_id, g_run_id, sizeof run_id);
	pthread_mutex_unlock(&lock);
	views_run_started(run_id);
	agent_log("run started: %d tests, run %s", total, run_id);

	int rc = pthread_create(&run_thread, nullptr, run_tests, nullptr);
	pthread_mutex_lock(&lock);
	if (rc != 0)
		running = false;
	else
		run_thread_joinable = true;
	pthread_mutex_unlock(&lock);
	if (rc != 0) {
		results_run_end(0, true);
		views_run_ended(0, 0.0);
		agent_log("run not started: pthread_create: %s", strerror(rc));
		snprintf(reply, len, "ERROR run not started: pthread_create: %s", strerror(rc));
		return;
	}
	snprintf(reply, len, "DONE started %d tests", total);
}

}  // namespace

int kernel_init(const char *bindir, char *err, size_t errlen)
{
	if (snprintf(bin_dir, sizeof bin_dir, "%s", bindir) >= (int)sizeof bin_dir ||
	    snprintf(options_dir, sizeof options_dir, "%s/../options", bindir) >= (int)sizeof options_dir) {
		snprintf(err, errlen, "program folder path too long: %s", bindir);
		return -1;
	}
	if (pipe2(stop_pipe, O_CLOEXEC) == -1) {
		snprintf(err, errlen, "pipe2: %s", strerror(errno));
		return -1;
	}
	return 0;
}

void kernel_command(const char *request, char *reply, size_t len)
{
	const char *text = request;
	while (is_blank(*text))
		text++;
	const char *rest;
	if (word_is(text, "status", &rest))
		do_status(reply, len);
	else if (word_is(text, "load", &rest))
		do_load(rest, reply, len);
	else if (word_is(text, "reset", &rest) && *rest == '\0')
		do_reset(reply, len);
	else if (word_is(text, "start", &rest) && *rest == '\0')
		do_start(reply, len);
	else
		snprintf(reply, len, "ERROR unknown command: %s", request);
}

void kernel_note_error(void)
{
	pthread_mutex_lock(&lock);
	if (running)
		run_errors++;
	pthread_mutex_unlock(&lock);
}

void kernel_stop(void)
{
	char byte = 's';
	ssize_t done;
	do
		done = write(stop_pipe[1], &byte, 1);
	while (done == -1 && errno == EINTR);
	if (done != 1)
		agent_log("run not told to stop: write: %s", strerror(errno));
	pthread_mutex_lock(&lock);
	join_run_thread("run");
	pthread_mutex_unlock(&lock);
}
