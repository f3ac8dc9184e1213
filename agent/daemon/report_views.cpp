#include "report_views.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "agent_config.h"
#include "agent_log.h"
#include "keep_bound.h"
#include "prom_file.h"
#include "report_fields.h"
#include "results/report_parse.h"
#include "results/run_results.h"
#include "results_retention.h"
#include "syslog_forward.h"

namespace {

bool forwarding;
// views_start has decided whether lines are forwarded: until then the
// forwarder keeps the agent's lines for when it comes up.
bool decided;
bool metrics;
unsigned keep_days;
char results_dir[PATH_MAX];
// What the last full pass of each bound found: most starts need not read
// the folder.
struct pass_ledger age_ledger, size_ledger;

}  // namespace

int views_start(const struct agent_config *c, const char *results_folder, char *err, size_t errlen)
{
	if (snprintf(results_dir, sizeof results_dir, "%s", results_folder) >= (int)sizeof results_dir) {
		snprintf(err, errlen, "results folder path too long: %s", results_folder);
		return -1;
	}
	keep_days = c->results_keep_days;
	pass_ledger_clear(&age_ledger);
	pass_ledger_clear(&size_ledger);
	keep_bound_start(c->results_keep_mb, results_dir);
	char why[PATH_MAX + 256];
	if (c->metrics_folder[0] != '\0') {
		if (metrics_start(c->metrics_folder, why, sizeof why) == -1) {
			snprintf(err, errlen, "metrics_folder %s: %s", c->metrics_folder, why);
			return -1;
		}
		metrics = true;
	}
	if (c->syslog_socket[0] != '\0') {
		struct forward_settings s = {c->syslog_socket, c->syslog_enterprise, c->syslog_facility,
					     c->syslog_buffer};
		if (forward_start(&s, why, sizeof why) == -1) {
			snprintf(err, errlen, "syslog_socket %s: %s", c->syslog_socket, why);
			return -1;
		}
		forwarding = true;
		metrics_set_dropped_source(forward_dropped);
	} else {
		forward_early_over();
	}
	decided = true;
	time_t now = time(nullptr);
	results_expire(results_dir, keep_days, "", now, &age_ledger);
	results_keep_within(results_dir, keep_bound_now(results_dir), "", now, &size_ledger);
	return 0;
}

void views_stop(void)
{
	if (metrics)
		metrics_stop();
}

void views_stop_forwarding(void)
{
	if (forwarding)
		forward_stop();
}

void views_report(const struct parsed_report *r)
{
	if (forwarding)
		forward_report(r->type, r->line, r->len);
}

void views_report_counted(const struct parsed_report *r, const char *test)
{
	if (!metrics)
		return;
	// An error that is no running test's (the launcher's, one read between
	// runs) counts for the test its line names, when its words say so.
	struct report_fields f;
	if (test == nullptr && (r->type == RT_FATAL || r->type == RT_ERROR)) {
		report_fields_of(r, &f);
		if (f.parsed)
			test = f.test;
	}
	metrics_count_report(r->type, test);
}

void views_flush(void)
{
	if (forwarding)
		forward_flush();
}

void views_agent_line(const char *text, size_t len)
{
	if (forwarding || !decided)
		forward_agent_line(text, len);
}

void views_test_output(const char *lines, size_t len)
{
	if (forwarding)
		forward_test_output(lines, len);
}

void views_run_started(const char *id)
{
	if (forwarding)
		forward_run(id);
	// The stream this run's start made is the agent's own change to the
	// folder: not a reason for either bound to read it again.
	struct stat before, after;
	if (results_start_change(&before, &after)) {
		pass_ledger_own_change(&age_ledger, &before, &after);
		pass_ledger_own_change(&size_ledger, &before, &after);
	}
	time_t now = time(nullptr);
	results_expire(results_dir, keep_days, id, now, &age_ledger);
	// The folder found at this run's start may be on another file system.
	results_keep_within(results_dir, keep_bound_now(results_dir), id, now, &size_ledger);
	if (metrics)
		metrics_run_started();
}

void views_test_starting(const char *test)
{
	if (metrics)
		metrics_test_starting(test);
}

void views_test_started(const char *test, pid_t pid)
{
	if (forwarding)
		forward_step(test, pid);
}

void views_test_ended(const char *test, int passed, double seconds)
{
	// The empty step with pid 0 replaces the one set by views_test_started.
	if (forwarding)
		forward_step("", 0);
	if (metrics)
		metrics_test_ended(test, passed, seconds);
}

void views_run_ended(int passed, double seconds)
{
	// Whatever comes from now on is outside a run: no run id, no step.
	if (forwarding)
		forward_run("");
	if (metrics)
		metrics_run_ended(passed, seconds);
}
