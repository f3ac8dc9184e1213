// Reports from a test to the agent's log, next to syslog(3) into a real
// rsyslogd and to a raw msgsnd/msgrcv pair; the agent's drain of a raw
// sender next to a plain msgrcv loop. Every figure is in records per second and
// every record carries a line of the same length.
#ifndef BENCH_DELIVERY_FIGURES_H
#define BENCH_DELIVERY_FIGURES_H

#include <sys/types.h>

#include <string>

#include "rsyslog_peer.h"

struct AgentUnderTest {
	std::string pidfile;
	std::string log;
	pid_t pid;
};

// Calibrates the report text so that a report line is `line_len` bytes, its
// newline included; returns that text, or an empty one when it fails.
std::string report_text_for(const AgentUnderTest &agent, size_t line_len);

// kiv_message under the suite, end to end: until the agent's log holds all.
double project_delivery_rate(const AgentUnderTest &agent, const std::string &text, size_t line_len, int n);

// syslog(3) of a text of line_len - 1 bytes, until rsyslogd's file holds all.
double syslog_delivery_rate(const RsyslogPeer &peer, size_t line_len, int n);

// msgsnd of line_len-byte records to a plain msgrcv loop in another process.
double raw_delivery_rate(size_t line_len, int n);

// The agent's drain: raw msgsnd of n records to its report queue, until its
// log holds them all (compare raw_delivery_rate: a plain msgrcv loop instead).
double agent_drain_rate(const AgentUnderTest &agent, size_t line_len, int n);

// The system calls that every report makes, and nothing else: the same
// records sent as agent_drain_rate sends them, each after an fstat of the
// key file and the processor query. No library can deliver faster.
double report_calls_rate(const AgentUnderTest &agent, size_t line_len, int n);

// The lines the file gained since *offset (0 when it cannot be read); moves
// *offset to the file's end.
long lines_since(const std::string &path, long *offset);

// Waits until the file stops growing (20 ms without change, at most 5 s).
void settle(const std::string &path);

#endif
