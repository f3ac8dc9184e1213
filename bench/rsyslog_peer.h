// A real rsyslogd of the benchmark's own: its own configuration, socket,
// work folder and output files in a temporary folder; stopped by its pid.
// syslog(3) always writes to /dev/log, so a client reaches this daemon from
// a mount namespace of its own in which /dev/log leads to the daemon's socket.
#ifndef BENCH_RSYSLOG_PEER_H
#define BENCH_RSYSLOG_PEER_H

#include <sys/types.h>

#include <string>

#include "test_support.h"

class RsyslogPeer {
public:
	RsyslogPeer();
	~RsyslogPeer();
	bool up() const { return up_; }
	pid_t pid() const { return pid_; }
	// The file every message is written to, one line each.
	std::string output() const { return dir_.file("out.log"); }
	// The socket an agent forwards to, and the file of what came in there
	// (one RFC 5424 message a line).
	std::string agent_socket() const { return dir_.file("agent.sock"); }
	std::string forwarded() const { return dir_.file("forwarded.log"); }
	// In a child only: from now on this process's syslog(3) reaches the
	// daemon. False (with the reason on standard error) when it cannot.
	bool redirect_syslog() const;

private:
	ts::TempDir dir_;
	pid_t pid_ = -1;
	bool up_ = false;
};

#endif
