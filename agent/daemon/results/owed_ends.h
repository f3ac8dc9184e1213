/*
 * The streams that owe their end: a run ended (or its agent did) while lines
 * of its stream could not be written, or a stream found without an end at
 * the agent's start could not be ended yet. Each is ended, saying so, as soon
 * as the agent can write again: at the next run's start and end, after a
 * drain (at most once a second), once when the agent stops, and by the next
 * agent. At most OWED_ENDS_MAX are held; one more pushes out the oldest,
 * which the log says stays without its end. Not thread-safe: the caller
 * serialises.
 */
#ifndef DIAGMOND_OWED_ENDS_H
#define DIAGMOND_OWED_ENDS_H

#include <stdbool.h>

#include "stream_end.h"

enum { OWED_ENDS_MAX = 16 };

/* Whether OWED_ENDS_MAX streams owe their end. */
bool owed_ends_full(void);

/* The stream name in the folder dir owes its end e; unlogged lost lines the
 * log has not counted yet (said, with first_err, when the end is written);
 * scan (or nullptr) what a try read of it. The folder's descriptor is
 * duplicated: the stream stays in the folder it was made in, whatever lies
 * at the folder's path by the time it is ended. False, said in the log, when
 * it cannot be held. */
bool owed_ends_add(int dir, const char *name, const struct stream_ending *e, unsigned long unlogged,
		   const char *first_err, const struct stream_scan *scan);

/* Tries to end every stream that owes its end; keeps those that still fail. */
void owed_ends_try(void);

/* After a drain: a try a second while streams owe their end. */
void owed_ends_try_now_and_then(void);

/* The agent stops: one more try; each that still fails is left for the next
 * agent, the log saying so and counting the lines it lost now. */
void owed_ends_stop(void);

#endif
