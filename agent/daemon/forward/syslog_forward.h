/*
 * Syslog forwarding: a thread of its own takes the reports and agent lines
 * put into a bounded buffer and sends each as one RFC 5424 datagram to the
 * syslog daemon's unix socket. Putting never blocks the report reader.
 *
 * A message leaves the buffer only once its send has succeeded, so while the
 * buffer holds what the socket cannot take (the daemon is down or slow) every
 * message goes exactly once; when the buffer is full, new messages are
 * dropped and counted: none is ever sent twice. The start of an outage and,
 * at its end, the number of messages dropped are written to the agent's log,
 * and told to syslog once it takes messages again: the start first, with the
 * time it happened, then what the buffer held, then the end.
 */
#ifndef DIAGMOND_SYSLOG_FORWARD_H
#define DIAGMOND_SYSLOG_FORWARD_H

#include <stddef.h>
#include <sys/types.h>

#include "report_fields.h"
#include "run_id.h"

struct forward_settings {
	const char *socket_path;	/* absolute, shorter than sun_path */
	const char *enterprise;
	int facility;
	unsigned buffer;		/* messages */
};

/* Starts the thread. The agent's lines logged before (a few; the rest count
 * as dropped) go first. 0, or -1 with the reason in err. */
int forward_start(const struct forward_settings *s, char *err, size_t errlen);

/* What the kernel says: a run starts (run_id) or ends (""), a step's
 * program starts (test, pid) or ends (test ""). Reports and lines are sent
 * with it. */
void forward_run(const char *run_id);
void forward_step(const char *test, pid_t pid);

/* Gathers one report record's line (copied, len bytes) of type; only the
 * report reader calls it. The gathered reports go into the buffer together
 * at forward_flush (or when a gathering is full); those that find it full
 * count as dropped. The reports of one hand-over carry its time. */
void forward_report(int type, const char *line, size_t len);
void forward_flush(void);

/* Puts one agent line (the text after its stamp) into the buffer; before
 * forward_start, among the lines it takes. Lines that the forwarder itself
 * logs are not forwarded. */
void forward_agent_line(const char *text, size_t len);

/* Forwarding stays off: the lines kept for forward_start go, and no more
 * are kept. */
void forward_early_over(void);

/* Puts the lines a test printed, as logged (len bytes of whole lines, each
 * ending with a line break), into the buffer under one lock, each with the
 * run and the step that runs; those that find it full count as dropped. */
void forward_test_output(const char *lines, size_t len);

/* Sends what the buffer holds while the socket takes it (at most a few
 * seconds), then stops the thread; what is left counts as dropped. Lines
 * logged from now on are not forwarded: the agent's last line comes first. */
void forward_stop(void);

/* Messages dropped since the start. */
unsigned long forward_dropped(void);

#endif
