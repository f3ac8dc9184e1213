#include "start_sequence.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent_config.h"
#include "agent_log.h"
#include "agent_options.h"
#include "agent_record.h"
#include "agent_stop.h"
#include "detach.h"
#include "kernel.h"
#include "log_escape.h"
#include "queues.h"
#include "recovery.h"
#include "report_reader.h"
#include "report_views.h"
#include "results/run_results.h"
#include "results_retention.h"
#include "run_id.h"
#include "runner.h"
#include "signal_thread.h"
#include "watchdog.h"

namespace agent {

struct agent_files files;
int queue_ids[AGENT_QUEUES] = {-1, -1, -1};
int &command_queue = queue_ids[AGENT_QUEUE_COMMAND];
int &report_queue = queue_ids[AGENT_QUEUE_REPORT];
int pid_fd = -1;		// the pid file, open for the agent's records
char boot_id[BOOT_ID_SIZE];
bool tmp_written;
bool published;
struct stat published_id;

namespace {

// Identities tried for the pid file when its keys are taken.
constexpr int kKeyTries = 8;

// Undoes what start-up has made so far: nothing of a failed start stays.
void undo_startup()
{
	if (published)
		unpublish_pidfile(&files, &published_id);
	else if (tmp_written)
		unlink(files.tmpfile);
	queues_remove(queue_ids);
}

}  // namespace

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail_startup(const char *fmt, ...)
{
	char text[kErrMax];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	if (agent_log_fd() != -1)
		agent_log("start-up failed: %s", text);
	undo_startup();
	// Standard error is the journal under the init system, and the reason
	// may hold names and settings from outside: escaped as in the log.
	char escaped[kErrMax * 4];
	log_escape(text, strlen(text), escaped, sizeof escaped);
	char line[sizeof escaped + 16];
	int len = snprintf(line, sizeof line, "diagmond: %s\n", escaped);
	if (len >= (int)sizeof line)
		len = (int)sizeof line - 1;
	write_all(ready_fd != -1 ? ready_fd : STDERR_FILENO, line, (size_t)len);
	exit(1);
}

namespace {

// Makes the queues on the temporary pid file. A key that a queue this agent
// did not make holds is never taken over: the file gets a new identity. The
// files tried before stay open until the queues are made: a file system may
// give a freed inode number (and so the same keys) to the next file it makes,
// and two held identities would otherwise take turns until the tries run out.
void make_queues()
{
	char err[kErrMax];
	size_t line_len;
	pid_fd = write_tmp_pidfile(&files, &line_len, err, sizeof err);
	if (pid_fd == -1)
		fail_startup("%s", err);
	tmp_written = true;
	record_open(pid_fd, line_len, boot_id);
	int tried[kKeyTries];
	int ntried = 0;
	for (int tries = 1;; tries++) {
		int made = queues_make_all(files.tmpfile, queue_ids, err, sizeof err);
		if (made == 0)
			break;
		if (made == -1 || tries == kKeyTries)
			fail_startup("%s", err);
		agent_log("%s: the pid file gets a new identity", err);
		int next = renew_tmp_pidfile(&files, &line_len, err, sizeof err);
		if (next == -1)
			fail_startup("%s", err);
		record_open(next, line_len, boot_id);
		tried[ntried++] = pid_fd;
		pid_fd = next;
	}
	for (int i = 0; i < ntried; i++)
		close(tried[i]);
}

}  // namespace

void start_up(const char *pidfile)
{
	char err[kErrMax];
	char bindir[PATH_MAX];
	if (agent_files_init(&files, pidfile, err, sizeof err) == -1 ||
	    runner_bin_folder(bindir, sizeof bindir, err, sizeof err) == -1 ||
	    make_folder(files.folder, err, sizeof err) == -1)
		fail_startup("%s", err);

	pid_t holder;
	int locked = lock_agent(&files, &holder, err, sizeof err);
	if (locked == -1)
		fail_startup("%s", err);
	if (locked == 0)
		holder = live_agent(files.pidfile);
	if (locked == 1 || holder != 0) {
		if (holder != 0)
			fail_startup("an agent is already running (pid %d)", (int)holder);
		fail_startup("an agent is already running (pid unknown)");
	}

	if (agent_log_open(files.logfile, err, sizeof err) == -1 ||
	    kernel_init(bindir, err, sizeof err) == -1)
		fail_startup("%s", err);
	// DIAGMOND_RESULTS=off: runs leave no results streams.
	const char *results_env = secure_getenv("DIAGMOND_RESULTS");
	bool results_on = results_env == nullptr || strcmp(results_env, "off") != 0;
	// The stream of a run that a killed agent had going ends as cut off.
	char cut_off_run[RUN_ID_SIZE];
	recorded_run(files.pidfile, cut_off_run, sizeof cut_off_run);
	if (cut_off_run[0] == '\0')
		recorded_run(files.tmpfile, cut_off_run, sizeof cut_off_run);
	if (results_init(files.logfile, results_on, cut_off_run, err, sizeof err) == -1)
		fail_startup("%s", err);
	struct agent_config settings;
	read_settings(bindir, &settings);
	char results[PATH_MAX];
	if (snprintf(results, sizeof results, "%s/%s", files.folder, RESULTS_FOLDER_NAME) >= (int)sizeof results)
		fail_startup("results folder path too long: %s/%s", files.folder, RESULTS_FOLDER_NAME);
	if (views_start(&settings, results, err, sizeof err) == -1)
		fail_startup("%s", err);
	// Until this agent starts a run, the killed one's newest stays the
	// newest that kivcmd finds named.
	char previous_last[RUN_ID_SIZE];
	recorded_last_run(files.pidfile, results, previous_last, sizeof previous_last);
	if (previous_last[0] != '\0') {
		record_last(previous_last);
		agent_log("newest run %s of the previous agent stays the newest run", previous_last);
	}

	// No live agent owns an earlier pid file: what the agent that wrote it
	// recorded and left behind goes now.
	boot_id_read(boot_id, sizeof boot_id);
	recover_previous_agent(files.pidfile, boot_id);
	recover_previous_agent(files.tmpfile, boot_id);
	make_queues();
	if (reports_start(report_queue, kernel_note_report, heal_report_queue, err, sizeof err) == -1)
		fail_startup("%s", err);
	int rc = pthread_create(&signal_thread, nullptr, take_signals, nullptr);
	if (rc != 0)
		fail_startup("pthread_create (signal thread): %s", strerror(rc));

	agent_log("agent started (pid %d)", (int)getpid());
	if (publish_pidfile(&files, &published_id, err, sizeof err) == -1)
		fail_startup("%s", err);
	published = true;
	tmp_written = false;
	if (watchdog_start(files.pidfile, &published_id, command_queue, agent_fault, err, sizeof err) == -1)
		fail_startup("%s", err);
}

}  // namespace agent
