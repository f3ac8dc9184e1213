/*
 * Report lines on their way to the log, gathered while the reader drains
 * what the report queue holds: what one drain finds goes to the log in one
 * write, before the reader waits again. Only the report reader's thread uses
 * it; it flushes before every line of its own, before it answers a sync and
 * before it waits.
 */
#ifndef DIAGMOND_LOG_BATCH_H
#define DIAGMOND_LOG_BATCH_H

#include <stdbool.h>
#include <stddef.h>

/* Adds one report line as agent_log_report would write it; writes what is
 * gathered first when the line would not fit. */
void log_batch_add(const char *text, size_t len);

/* Writes what is gathered, in one write. */
void log_batch_flush(void);

/* Lines are gathered and not yet written. */
bool log_batch_pending(void);

#endif
