/*
 * diagmond.log, beside the pid file: the report lines the agent reads, its
 * own lines and the output of its tests (test_output.h). Every line is one
 * write(2) on a descriptor opened with O_APPEND, so a line is in the file as
 * soon as it is logged, whole.
 */
#ifndef DIAGMOND_AGENT_LOG_H
#define DIAGMOND_AGENT_LOG_H

#include <stddef.h>

#include "report_reader.h"

/* Longest line of the agent's own, its newline included; longer ones are cut. */
#define AGENT_LOG_LINE_MAX 8192

/* Opens (creates) the log at path; 0, or -1 with the reason in err. */
int agent_log_open(const char *path, char *err, size_t errlen);

/* Opens the log's path again in place of the open file (after a rotation),
 * with "log reopened (WHY)" as the new file's first line; 0, or -1 with the
 * old file still in use. */
int agent_log_reopen(const char *why);

/* Reopens the log as agent_log_reopen does, with "log reopened (its file
 * was removed or replaced)", when its name has not led to the file written
 * for a while: a second when nothing is there, a few seconds when another
 * file is (a rotation renames, creates the new file, then sends SIGHUP,
 * which picks it up once). A name that cannot be opened is said once, and
 * tried again when what is there changes. */
void agent_log_check_name(void);

/* The log's descriptor (close-on-exec); -1 before it is open. */
int agent_log_fd(void);

/* Writes one agent line: "diagmond: MM/DD/YY HH:MM:SS " and the text; true
 * when it is in the log (false: the log lost it, and counts it). */
bool agent_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* As agent_log, for a line that the caller keeps and gives again while the
 * log cannot take it: it goes to the views (syslog) only once it is in the
 * log, so that they get it once. */
bool agent_log_kept(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes one report line as received, with a newline when it has none. */
void agent_log_report(const char *text, size_t len);

/* Room that one report line takes in the log at most, its newline included. */
#define AGENT_REPORT_LINE_MAX (REPORT_TEXT_MAX * 5 + 2)

/* Puts one report line into out as agent_log_report writes it (outlen at
 * least AGENT_REPORT_LINE_MAX) and returns its length. */
size_t agent_log_format_report(const char *text, size_t len, char *out, size_t outlen);

/* Writes whole lines already formatted, in one write where the system allows. */
void agent_log_write(const char *lines, size_t len);

#endif
