/*
 * The views the agent derives from what it logs: syslog messages, the
 * metrics file, and the expiry of old result streams. The report reader and
 * the agent's log hand over each line once it is in the log; the kernel
 * tells of runs and tests. Every view is off until its setting is given;
 * the agent's lines logged before the views start are forwarded once
 * forwarding starts.
 */
#ifndef DIAGMOND_REPORT_VIEWS_H
#define DIAGMOND_REPORT_VIEWS_H

#include <stddef.h>
#include <sys/types.h>

struct agent_config;
struct parsed_report;

/* Starts the views that the settings ask for; results_folder is where the
 * runs' result streams lie. 0, or -1 with the reason in err. */
int views_start(const struct agent_config *c, const char *results_folder, char *err, size_t errlen);

/* Writes the last metrics. */
void views_stop(void);

/* Stops forwarding after sending what it holds: called once the agent's
 * last line is logged, so that syslog gets it too. */
void views_stop_forwarding(void);

/* One report as the report reader takes it, and the end of what one drain
 * (or part of it) took: the reports go on once they are in the log. */
void views_report(const struct parsed_report *r);
void views_flush(void);

/* The same report once the kernel has taken it: test is the running test's
 * name, as its reports carry it, when the kernel counted the report as one
 * of that test's errors, else null. The metrics count it here, so that a
 * test's errors in them are those of the kernel's count. */
void views_report_counted(const struct parsed_report *r, const char *test);

/* One agent line as logged: the text after its stamp. */
void views_agent_line(const char *text, size_t len);

/* Lines that a test printed, as logged (whole lines, each with its line
 * break). */
void views_test_output(const char *lines, size_t len);

/* The kernel's run and test events; every way a run ends comes to
 * views_run_ended, after the run's last line is logged. */
void views_run_started(const char *run_id);
void views_test_starting(const char *test);	/* before its program is started */
void views_test_started(const char *test, pid_t pid);
void views_test_ended(const char *test, int passed, double seconds);
void views_run_ended(int passed, double seconds);

#endif
