// The launcher's standard output and error belong to its caller, who may
// never read them (a full pipe, a terminal stopped with ^S). In secure
// execution a root launcher that blocked on them would hold the host's kernel
// session, for every other operator, for as long as the caller liked: there
// each write waits at most CALLER_OUTPUT_WAIT_MS, and a stream that stalled
// once takes no more output.
#ifndef TOLVAR_CALLER_OUTPUT_H
#define TOLVAR_CALLER_OUTPUT_H

enum { CALLER_OUTPUT_WAIT_MS = 2000 };

// In secure execution, replaces stdout and stderr with streams on the same
// descriptors whose writes are bounded so; elsewhere does nothing. Called
// before anything is written.
void caller_output_bound(void);

#endif
