// Whether the agent named by a pid file is up, as a user who is not root can
// tell: the file's pid is a live process (one this user may not signal counts).
#ifndef KIV_AGENT_ALIVE_H
#define KIV_AGENT_ALIVE_H

#include <stddef.h>

bool agent_alive(const char *pidfile);

// Whether the agent's records (the pid file's later lines) say that it does
// not run the run `run_id`: it writes "run ID" there before the run's stream
// and takes it away after the stream's end. False when that cannot be told
// (no file, no records).
bool agent_not_running(const char *pidfile, const char *run_id);

// The agent's newest run by its records: "last ID", which it writes once the
// run's stream was made or failed to be and keeps after the run's end. Into
// id (size bytes); goes tells whether "run ID" names it too. False when the
// records name no newest run (none since the agent started, records of an
// agent that did not write the line, no file).
bool agent_last_run(const char *pidfile, char *id, size_t size, bool *goes);

#endif
