/*
 * Sets up the run thread and passes requests, reports and the final stop to it. A request's first
 * word picks a do_ function, which writes the reply; "start" only marks its run as pending, and
 * the call after the reply hands that run to run_go. The run's state is shared under one lock, and
 * kernel_init must succeed before a start is accepted.
 */
#include "kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent_log.h"
#include "kernel_commands.h"
#include "kernel_run.h"
#include "kernel_state.h"
#include "monotonic_cond.h"
#include "report_views.h"
#include "results/test_errors.h"

using namespace kernel;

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
	// do_stop sets its deadline on CLOCK_MONOTONIC, so its timed wait on cond needs that clock
	// too.
	if (monotonic_cond_init(&cond, err, errlen) == -1)
		return -1;
	int rc = pthread_create(&run_thread, nullptr, run_thread_main, nullptr);
	if (rc != 0) {
		snprintf(err, errlen, "pthread_create (run thread): %s", strerror(rc));
		return -1;
	}
	pthread_mutex_lock(&lock);
	// Set only once the thread exists: do_start refuses while this is false, and kernel_stop then
	// has nothing to join.
	run_thread_started = true;
	pthread_mutex_unlock(&lock);
	return 0;
}

// Whole words are matched, so "started" is not "start". "stop now" gets the unknown-command reply,
// while text after "status" is ignored.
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
	// Cleared first, so that the call after the next reply does not begin the same run again.
	go_pending = false;
	run_go(go_run_id, go_total);
}

void kernel_note_report(const struct parsed_report *report)
{
	char test[REPORT_PROGRAM_NAME_MAX + 1];
	pthread_mutex_lock(&lock);
	// The running test's name as its reports carry it (cut as the library
	// cuts it), by the rule its step in the stream follows too.
	bool counted = running && report_is_error_of(report, current_program);
	if (counted) {
		run_errors++;
		// Copied under the lock, because the views are called after its release, when the next
		// test may be running.
		snprintf(test, sizeof test, "%.*s", (int)REPORT_PROGRAM_NAME_MAX, current_program);
	}
	pthread_mutex_unlock(&lock);
	// The metrics take the test's errors from this count, not a rule of their own.
	views_report_counted(report, counted ? test : nullptr);
}

void kernel_stop(void)
{
	pthread_mutex_lock(&lock);
	quitting = true;
	bool started = run_thread_started;
	// Read and cleared under one lock, so that a second call returns early instead of joining
	// twice.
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
