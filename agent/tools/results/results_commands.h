// kivcmd's commands on the results streams: wait, results and runs. They read
// only the streams and the agent's pid file (files anyone may read), never
// the agent's queues.
#ifndef KIV_RESULTS_COMMANDS_H
#define KIV_RESULTS_COMMANDS_H

// Exit statuses of "kivcmd wait".
enum {
	WAIT_PASS = 0,		// the run passed
	WAIT_FAILED = 1,	// a test failed, errored, timed out or was signalled
	WAIT_INCOMPLETE = 2,	// the run did not complete (stopped, cut off, agent gone),
				// or its result is not known: it has no stream
	WAIT_TIMED_OUT = 3,	// --timeout ran out first
	WAIT_NO_RUN = 4,	// no such run, or no run and the agent unreachable
	WAIT_USAGE = 5		// a bad command line
};

// argv: the words after the command's name.
int results_wait(int argc, char **argv);
int results_show(int argc, char **argv);
int results_runs(int argc, char **argv);

#endif
