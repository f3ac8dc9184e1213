#include "kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "monotonic_cond.h"
#include "agent_record.h"
#include "kernel_names.h"
#include "report_reader.h"
#include "report_views.h"
#include "results/report_parse.h"
#include "results/run_results.h"
#include "run_id.h"
#include "runner.h"
#include "test_output.h"

char g_run_id[RUN_ID_SIZE];

namespace {

enum result_state { NO_RUN, CLEARED, RESULT };

// A stop request waits this long beyond the grace time for the run to end.
constexpr int kStopWaitS = RUNNER_GRACE_S + 5;
constexpr size_t kResultTextMax = 160;
constexpr size_t kSourceMax = PATH_MAX;
const char kLauncherName[] = "tolvar";

char bin_dir[PATH_MAX];
char options_dir[PATH_MAX];
char scripts_dir[PATH_MAX];

// Readable while the run that goes is to stop (a stop request, or the agent
// stops); emptied when a run starts. runner_wait polls it.
int stop_pipe[2] = {-1, -1};

// Guards everything below. Only the command loop loads, resets and starts;
// the run thread reads the loaded list while `running` is set.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond;		// a run to start, a run that ended
pthread_t run_thread;
bool run_thread_started;
bool quitting;
bool start_pending;
bool stop_requested;
struct runner_list *loaded;
char loaded_name[kSourceMax];		// the option file or script, as the command gave it
char loaded_command[kSourceMax + 8];	// the command that loaded it
bool running;
char run_source[kSourceMax];
int run_total;
int run_current;		// index of the test that runs or is about to
char current_program[RUNNER_LINE_MAX + 1];	// whose reports count; "" between runs
struct timespec current_since;
int run_errors;
int run_ended_tests;		// tests of the run that have ended
char run_results[RUNNER_TESTS_MAX][kResultTextMax];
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

void empty_stop_pipe()
{
	char buf[64];
	while (read(stop_pipe[0], buf, sizeof buf) > 0)
		;
}

double seconds_since(const struct timespec *since)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)(now.tv_sec - since->tv_sec) + (double)(now.tv_nsec - since->tv_nsec) / 1e9;
}

void raise_stop()
{
	char byte = 's';
	ssize_t done;
	do
		done = write(stop_pipe[1], &byte, 1);
	while (done == -1 && errno == EINTR);
	// EAGAIN: the pipe is full of stop bytes, readable all the same.
	if (done != 1 && errno != EAGAIN)
		agent_log("run not told to stop: write: %s", strerror(errno));
}

// ---- The run's lifecycle: run_begin, test_begin, test_end, run_end ----

// Called with the lock held, from the command loop.
void run_begin()
{
	run_id_make(g_run_id, sizeof g_run_id);
	snprintf(run_source, sizeof run_source, "%s", loaded_name);
	running = true;
	stop_requested = false;
	run_total = loaded->count;
	run_current = 0;
	run_errors = 0;
	run_ended_tests = 0;
	current_program[0] = '\0';
	clock_gettime(CLOCK_MONOTONIC, &current_since);
	empty_stop_pipe();
	record_run(g_run_id);
	results_run_start(g_run_id, loaded_name, loaded_command, loaded);
}

// A run begun by "start" that goes once the reply is sent (kernel_after_reply):
// waking the run thread first would have the client wait while it starts the
// first test. Only the command loop uses these.
bool go_pending;
char go_run_id[RUN_ID_SIZE];
int go_total;

// Called without the lock: the run's views hear of it before its first test.
void run_go(const char *run_id, int total)
{
	views_run_started(run_id);
	agent_log("run started: %d tests, run %s", total, run_id);
	pthread_mutex_lock(&lock);
	start_pending = true;
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
}

void test_begin(int i, const struct runner_test *t)
{
	pthread_mutex_lock(&lock);
	run_current = i;
	snprintf(current_program, sizeof current_program, "%s", t->argv[0]);
	clock_gettime(CLOCK_MONOTONIC, &current_since);
	pthread_mutex_unlock(&lock);
	results_step_start(i);
}

void test_end(int i, const struct runner_test *t, const struct runner_result *res)
{
	char how[RUNNER_ERR_MAX];
	runner_describe(res, t, how, sizeof how);
	agent_log("test %s %s, run %s", t->argv[0], how, g_run_id);
	if (res->left > 0)
		agent_log("test %s left %d process%s behind: its group was stopped, run %s", t->argv[0],
			  res->left, res->left == 1 ? "" : "es", g_run_id);
	// The test's last reports belong to its step: read them first.
	if (reports_sync() == -1)
		agent_log("test %s: reports still on the queue may be missing from its results", t->argv[0]);
	results_step_end(i, res, how);
	pthread_mutex_lock(&lock);
	// Cut to the record's size: a follower needs the gist, the log has it all.
	snprintf(run_results[i], sizeof run_results[i], "%.60s %.96s", t->argv[0], how);
	run_ended_tests = i + 1;
	pthread_mutex_unlock(&lock);
}

void run_end(int ran, int failed, bool stopped, const struct timespec *run_since)
{
	// The tests' last reports may still be on the queue: they count.
	if (reports_sync() == -1)
		agent_log("run's error count may miss reports still on the queue");
	pthread_mutex_lock(&lock);
	int errors = run_errors;
	pthread_mutex_unlock(&lock);
	results_run_end(ran, stopped);
	agent_log("run ended: %d tests run, %d failed, %d errors reported, run %s", ran, failed, errors,
		  g_run_id);
	views_run_ended(failed == 0 && errors == 0, seconds_since(run_since));
	record_run("");
	pthread_mutex_lock(&lock);
	last_run = ran;
	last_failed = failed;
	last_errors = errors;
	results = RESULT;
	running = false;
	current_program[0] = '\0';
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
}

bool run_must_stop()
{
	pthread_mutex_lock(&lock);
	bool stop = stop_requested || quitting;
	pthread_mutex_unlock(&lock);
	return stop;
}

void run_tests()
{
	int ran = 0, failed = 0;
	bool stopped = false;
	struct timespec run_since;
	clock_gettime(CLOCK_MONOTONIC, &run_since);
	for (int i = 0; i < loaded->count; i++) {
		if (run_must_stop()) {
			stopped = true;
			break;
		}
		const struct runner_test *t = &loaded->tests[i];
		test_begin(i, t);
		struct runner_proc proc;
		struct runner_result res;
		// The test's output reaches the log only through the agent, escaped.
		static struct test_output output;
		int output_fd;
		if (test_output_open(&output, &output_fd) == -1) {
			memset(&res, 0, sizeof res);
			res.end = RUNNER_NOT_STARTED;
			res.call = "pipe2";
			res.err = errno;
		} else {
			int started = runner_spawn(t, bin_dir, output_fd, &proc, &res);
			close(output_fd);
			if (started == 0) {
				record_group(proc.pid);
				views_test_started(t->argv[0], proc.pid);
				agent_log("test %s started (pid %d), run %s", t->argv[0], (int)proc.pid, g_run_id);
				struct runner_output out = {output.fd, test_output_take, &output};
				runner_wait_output(&proc, t, stop_pipe[0], &out, &res);
				record_group_gone(proc.pid);
			}
			test_output_close(&output);
		}
		test_end(i, t, &res);
		if (res.end == RUNNER_STOPPED && res.call == nullptr)
			stopped = true;
		ran++;
		if (runner_failed(&res))
			failed++;
		views_test_ended(t->argv[0], !runner_failed(&res), seconds_since(&current_since));
	}
	run_end(ran, failed, stopped, &run_since);
}

// The thread that runs every run of the agent's life. Tests are its
// children: their parent-death signal fires only when the agent ends.
void *run_thread_main(void *)
{
	pthread_mutex_lock(&lock);
	for (;;) {
		while (!start_pending && !quitting)
			pthread_cond_wait(&cond, &lock);
		if (quitting && !start_pending)
			break;
		start_pending = false;
		pthread_mutex_unlock(&lock);
		run_tests();
		pthread_mutex_lock(&lock);
	}
	pthread_mutex_unlock(&lock);
	return nullptr;
}

// ---- Commands ----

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

}  // namespace

int kernel_init(const char *bindir, char *err, size_t errlen)
{
	if (snprintf(bin_dir, sizeof bin_dir, "%s", bindir) >= (int)sizeof bin_dir ||
	    snprintf(options_dir, sizeof options_dir, "%s/../options", bindir) >= (int)sizeof options_dir ||
	    snprintf(scripts_dir, sizeof scripts_dir, "%s/../scripts", bindir) >= (int)sizeof scripts_dir) {
		snprintf(err, errlen, "program folder path too long: %s", bindir);
		return -1;
	}
	if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == -1) {
		snprintf(err, errlen, "pipe2: %s", strerror(errno));
		return -1;
	}
	if (monotonic_cond_init(&cond, err, errlen) == -1)
		return -1;
	int rc = pthread_create(&run_thread, nullptr, run_thread_main, nullptr);
	if (rc != 0) {
		snprintf(err, errlen, "pthread_create (run thread): %s", strerror(rc));
		return -1;
	}
	pthread_mutex_lock(&lock);
	run_thread_started = true;
	pthread_mutex_unlock(&lock);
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
	else if (word_is(text, "script", &rest))
		do_script(rest, reply, len);
	else if (word_is(text, "reset", &rest) && *rest == '\0')
		do_reset(reply, len);
	else if (word_is(text, "start", &rest) && *rest == '\0')
		do_start(reply, len);
	else if (word_is(text, "stop", &rest) && *rest == '\0')
		do_stop(reply, len);
	else if (word_is(text, "follow", &rest))
		do_follow(rest, reply, len);
	else
		snprintf(reply, len, "ERROR unknown command: %s", request);
}

void kernel_after_reply(void)
{
	if (!go_pending)
		return;
	go_pending = false;
	run_go(go_run_id, go_total);
}

void kernel_note_report(const struct parsed_report *report)
{
	if (report->type != REPORT_TYPE_FATAL && report->type != REPORT_TYPE_ERROR)
		return;
	pthread_mutex_lock(&lock);
	// "Diagnostic." and the running test's name, then '.' (a subtest or the
	// number) — the launcher's reports are never the running test's.
	if (running && current_program[0] != '\0' && strcmp(current_program, kLauncherName) != 0 &&
	    report_is_from(report, current_program))
		run_errors++;
	pthread_mutex_unlock(&lock);
}

void kernel_stop(void)
{
	pthread_mutex_lock(&lock);
	quitting = true;
	bool started = run_thread_started;
	run_thread_started = false;
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
	raise_stop();
	if (!started)
		return;
	int rc = pthread_join(run_thread, nullptr);
	if (rc != 0)
		agent_log("pthread_join (run thread): %s", strerror(rc));
}
