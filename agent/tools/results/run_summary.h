// What kivcmd's commands on the results streams share: the run ids and their
// streams, what the agent's pid file says of a run, and the one-line summary
// of a run that "kivcmd wait" and "kivcmd results" print.
#ifndef KIV_RUN_SUMMARY_H
#define KIV_RUN_SUMMARY_H

#include <stdio.h>

#include <string>

#include "run_view.h"

namespace summary {

// What a stream without its end says of its run: "running" while the live
// agent runs it, else one of these (nobody ends it until the next agent
// starts, and what its agent would have written is not known). A state is
// told by its address: compare with these, not their text.
extern const char kRunning[];
extern const char kAgentGone[];
extern const char kNotRun[];
// The live agent's records say that the run ended (its newest run, no longer
// going): the stream's end could not be written, a full disk say, and the
// agent's log says why.
extern const char kEndNotWritten[];

// Whether the agent named by the key file is up.
bool agent_running();

bool valid_run_id(const std::string &id);
std::string stream_path(const std::string &id);
bool file_exists(const std::string &path);

// The time from one time stamp to another, "" when either is missing (a
// damaged stream): never a time counted from the epoch.
std::string span_text(double from, double to);

// The run's line: its verdict (open: what a run without its end is), its
// tests passed, its errors and its time, then tail.
void print_summary(FILE *out, const RunView &v, const std::string &id, const char *tail, const char *open = kRunning);

// The agent's newest run, as the records on its pid file name it.
struct NamedRun {
	std::string id;
	bool goes = false;	// the agent runs it
};

// False when the agent is down or its records name no newest run: the
// newest stream on disk stands for its run then.
bool named_run(NamedRun &r);

// Whether the live agent's records name run id as its newest run, and not as
// the one that goes: it ended, whatever its stream holds.
bool ended_by_records(const std::string &id);

// What the stream of run id, read into view, says of a run without its end,
// by the agent's pid file: kRunning only while the live agent's records name
// it as the run that goes. The agent names it before it makes the stream and
// takes the name away only after the stream's end, so a stream read without
// its end before the records are read, and read again after them, ended or
// is nobody's.
const char *open_state(StreamReader &reader, RunView &view, const std::string &id);

// Says on stderr that command finds run id without a stream, then tail.
void say_no_stream(const char *command, const std::string &id, const char *tail);

// Says why command's line is wrong; the exit status for it.
int usage_error(const char *command, const char *why);

}  // namespace summary

#endif
