/*
 * Whether the agent stops, and why: a signal (signal_thread.h) or a fault
 * (something the agent needs went and cannot be had again). Either way the
 * command queue is removed, so that the main loop wakes from its receive and
 * the agent stops; a fault makes it end with status 1.
 */
#ifndef DIAGMOND_AGENT_STOP_H
#define DIAGMOND_AGENT_STOP_H

#include <pthread.h>

namespace agent {

/* Guards stopping and faulted. */
extern pthread_mutex_t stop_lock;
/* Set once the agent stops (a signal or a fault); never cleared. */
extern bool stopping;
/* Set when the agent stops because it can no longer work: it ends with 1. */
extern bool faulted;

/* stopping, under its lock. */
bool stop_requested();

/* The agent cannot go on as it is: it says why (what) and stops as on
 * SIGTERM, with status 1. Only the first call of a stop does anything. */
void agent_fault(const char *what);

/* The report reader's hook for a report queue that went (lost: its id): the
 * same key gets a new queue, whose id it returns; -1 after a fault when the
 * key cannot have one. */
int heal_report_queue(int lost);

}  // namespace agent

#endif
