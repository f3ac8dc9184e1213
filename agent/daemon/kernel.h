/*
 * The test kernel: the commands of the command channel ("status", "load FILE",
 * "script NAME", "reset", "start", "stop", "follow RUNID N") and the run they
 * drive. Runs go in one thread that lives as long as the agent (so that a
 * test's parent-death signal means the agent's death), one test after
 * another, each under its time limit; the command loop stays free to answer
 * meanwhile.
 */
#ifndef DIAGMOND_KERNEL_H
#define DIAGMOND_KERNEL_H

#include <stddef.h>

#include "run_id.h"

struct parsed_report;

/* The id of the run that goes or went last ("" before the first run). */
extern char g_run_id[RUN_ID_SIZE];

/* bindir: the suite's programs; option files are looked for in
 * bindir/../options, scripts in bindir/../scripts. Starts the run thread. */
int kernel_init(const char *bindir, char *err, size_t errlen);

/* Answers one request (a zero-terminated text) with a reply of at most len - 1
 * characters. */
void kernel_command(const char *request, char *reply, size_t len);

/* What a command leaves until its reply is sent: a run that "start" began is
 * logged and its first test started only then, so that its client does not
 * wait for that. Called by the command loop after every reply. */
void kernel_after_reply(void);

/* Hears one report: an ERROR or FATAL report counts against the run only
 * when the line names the running test as its maker. */
void kernel_note_report(const struct parsed_report *report);

/* Stops a run that goes (its test is stopped) and ends the run thread. */
void kernel_stop(void);

#endif
