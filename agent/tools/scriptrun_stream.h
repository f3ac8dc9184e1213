// The end of a followed run that the kernel no longer knows (another launch
// cleared it, or loaded and started a run of its own, before the follower
// asked): told from the run's results stream, in the kernel's words.
#ifndef KIV_SCRIPTRUN_STREAM_H
#define KIV_SCRIPTRUN_STREAM_H

// Prints the ends of the run's tests from test `from` (1 for the first) and
// the run's summary as the kernel's "follow" gives them; the exit status (0:
// no test failed), or -1 when the run has no stream to tell it (nothing
// printed then).
int follow_from_stream(const char *run_id, int from);

#endif
