#include "kernel_run.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "agent_record.h"
#include "kernel.h"
#include "kernel_state.h"
#include "report_reader.h"
#include "report_views.h"
#include "results/report_parse.h"
#include "results/run_results.h"
#include "runner.h"
#include "test_output.h"

namespace kernel {

namespace {

double seconds_since(const struct timespec *since)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)(now.tv_sec - since->tv_sec) + (double)(now.tv_nsec - since->tv_nsec) / 1e9;
}

// The test's name as its reports carry it: the views (syslog, metrics) file
// a test's reports and its runs under one name.
const char *reported_name(const struct runner_test *t, char *buf, size_t size)
{
	snprintf(buf, size, "%.*s", (int)REPORT_PROGRAM_NAME_MAX, t->argv[0]);
	return buf;
}

}  // namespace

// ---- The run's lifecycle: run_begin, test_begin, test_end, run_end ----

// Called with the lock held, from the command loop.
void run_begin()
{
	// The run's lines go to the file at the log's name.
	agent_log_check_name();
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
	// After the stream's start: a reader that finds this run named and no
	// stream for it knows that it has none.
	record_last(g_run_id);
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

namespace {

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
	agent_log_check_name();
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
		char reported[REPORT_PROGRAM_NAME_MAX + 1];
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
			// Its reports count for it from the first, which may be read
			// before runner_spawn returns.
			views_test_starting(reported_name(t, reported, sizeof reported));
			int started = runner_spawn(t, bin_dir, output_fd, &proc, &res);
			close(output_fd);
			if (started == 0) {
				record_group(proc.pid);
				views_test_started(reported_name(t, reported, sizeof reported), proc.pid);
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
		views_test_ended(reported_name(t, reported, sizeof reported), !runner_failed(&res),
				 seconds_since(&current_since));
	}
	run_end(ran, failed, stopped, &run_since);
}

}  // namespace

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

}  // namespace kernel
