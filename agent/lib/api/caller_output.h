// Standard output and error that belong to a caller who may never read them
// (a full pipe, a terminal stopped with ^S). A root program started for a
// local user (the set-user-id launcher, and the scriptrun it starts) that
// blocked on them would hold the host's kernel session, or stay for good,
// for as long as the caller liked: there each write waits at most
// CALLER_OUTPUT_WAIT_MS, and a stream that stalled once takes no more output.
#ifndef KIV_CALLER_OUTPUT_H
#define KIV_CALLER_OUTPUT_H

#include <signal.h>

enum { CALLER_OUTPUT_WAIT_MS = 2000 };

// The signal whose action one write at a time borrows, for its own timer to
// wake it (the command channel's is KIV_RECEIVE_SIGNAL, SIGRTMAX).
#define KIV_CALLER_WAKE_SIGNAL (SIGRTMAX - 1)

// Set ("bounded") in the environment of what the set-user-id launcher starts.
#define KIV_CALLER_OUTPUT_ENV "KIV_CALLER_OUTPUT"

// Replaces stdout and stderr with streams on the same descriptors whose
// writes are bounded so. Called before anything is written.
void caller_output_bound(void);

#endif
