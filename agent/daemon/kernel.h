/*
 * The test kernel: the commands of the command channel ("status", "load FILE",
 * "reset", "start") and the run they drive. A run goes in a thread of its
 * own, one test after another, each under its time limit; the command loop
 * stays free to answer "status" meanwhile.
 */
#ifndef DIAGMOND_KERNEL_H
#define DIAGMOND_KERNEL_H

#include <stddef.h>

#include "run_id.h"

/* The id of the current run (the last one started), "" before the first. */
extern char g_run_id[RUN_ID_SIZE];

/* bindir: the suite's programs; option files are looked for in bindir/../options. */
int kernel_init(const char *bindir, char *err, size_t errlen);

/* Answers one request (a zero-terminated text) with a reply of at most len - 1
 * characters. */
void kernel_command(const char *request, char *reply, size_t len);

/* Counts an ERROR or FATAL report received while a run goes. */
void kernel_note_error(void);

/* Stops a run that goes (its test is stopped) and waits for its end. */
void kernel_stop(void);

#endif
