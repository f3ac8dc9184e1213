/*
 * The agent's start-up, in order: its files and the lock, the log, the
 * kernel, the results streams, the settings and the views, the clean-up
 * after an agent that died, the queues on the temporary pid file, the report
 * reader, the signal thread, the pid file published, the watchdog. A failure
 * undoes what was made so far and ends the process (fail_startup).
 */
#ifndef DIAGMOND_START_SEQUENCE_H
#define DIAGMOND_START_SEQUENCE_H

#include <stddef.h>
#include <sys/stat.h>

#include "agent_record.h"
#include "startup.h"

namespace agent {

/* Longest reason of a failure that the agent tells. */
constexpr size_t kErrMax = 1024;

extern struct agent_files files;
/* The queues made (-1: none), by AGENT_QUEUE_*; the two below name two of
 * them. */
extern int queue_ids[AGENT_QUEUES];
extern int &command_queue;
extern int &report_queue;
extern int pid_fd;		/* the pid file, open for the agent's records */
extern char boot_id[BOOT_ID_SIZE];
/* What start-up has made of the pid file: written under its temporary name,
 * published (identity in published_id). */
extern bool tmp_written;
extern bool published;
extern struct stat published_id;

/* Says why start-up failed (in the log when it is open, on standard error or
 * to the waiting foreground process), undoes what it made and ends with 1. */
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail_startup(const char *fmt, ...);

/* Starts the agent on the pid file at pidfile; returns once it is ready. */
void start_up(const char *pidfile);

}  // namespace agent

#endif
