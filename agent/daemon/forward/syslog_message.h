/*
 * One RFC 5424 message from a report or an agent line:
 *   <PRI>1 TIMESTAMP HOST APP-NAME PROCID MSGID [kiv@ENTERPRISE ...] LINE
 * APP-NAME is the test name (printable characters only, at most 48), PROCID
 * the pid of the step's program or "-", MSGID the report's number, and the
 * structured data carries the run id, test, subtest, device, instance,
 * processor and report type, '"', '\' and ']' escaped. The message is the
 * log line itself. Bytes from outside become \xHH everywhere as in the log
 * (log_escape.h: controls, DEL, bytes that are not UTF-8, C1 controls; a
 * line break too), so that one report is one message of one line.
 */
#ifndef DIAGMOND_SYSLOG_MESSAGE_H
#define DIAGMOND_SYSLOG_MESSAGE_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "report_fields.h"

enum {
	SYSLOG_APP_NAME_MAX = 48,
	SYSLOG_HOST_MAX = 255,
	SYSLOG_MESSAGE_MAX = 8192	/* the longest message made; a longer one is cut */
};

struct syslog_origin {
	int facility;			/* 0..23 */
	const char *enterprise;		/* the SD-ID's number: "32473" */
	const char *host;		/* at most SYSLOG_HOST_MAX printable characters */
};

/* One report as the forwarder sends it. */
struct syslog_report {
	const struct parsed_report *report;
	const struct report_fields *fields;
	const char *step;		/* the test of the step that ran when it came, "" none */
	pid_t pid;			/* that step's program when it made the report; 0 not known */
	const char *run_id;		/* "" outside a run */
};

/* The severity of a report type: FATAL 2 (crit) ... DEBUG and TRACE 7. */
int syslog_severity(int type);

/* Escapes '"', '\' and ']' with a backslash, and the bytes the log escapes
 * as \xHH, in n bytes of value into out (size bytes, at least 1); returns
 * the length written (what does not fit whole is left out). */
size_t syslog_sd_escape(char *out, size_t size, const char *value, size_t n);

/* A report's message, received at `when`, into out; returns its length. */
size_t syslog_format_report(char *out, size_t size, const struct syslog_origin *o,
			    const struct timespec *when, const struct syslog_report *r);

/* An agent line (the text after the agent's stamp) of agent pid, within run
 * (may be ""), into out; returns its length. */
size_t syslog_format_agent(char *out, size_t size, const struct syslog_origin *o,
			   const struct timespec *when, pid_t agent, const char *run_id,
			   const char *text, size_t len);

/* A line that a test printed, as logged (its mark, escaped), of the step
 * that runs (test, its program's pid or 0), within run (may be ""), into
 * out; returns its length. Severity info, MSGID "-". */
size_t syslog_format_output(char *out, size_t size, const struct syslog_origin *o,
			    const struct timespec *when, const char *test, pid_t pid, const char *run_id,
			    const char *text, size_t len);

#endif
