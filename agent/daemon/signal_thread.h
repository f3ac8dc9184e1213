/*
 * The signal thread: SIGTERM, SIGINT and SIGHUP are blocked in every thread
 * and taken here with sigwait. SIGHUP reopens the log (after a rotation);
 * SIGTERM and SIGINT stop the agent (agent_stop.h) and end the thread.
 */
#ifndef DIAGMOND_SIGNAL_THREAD_H
#define DIAGMOND_SIGNAL_THREAD_H

#include <pthread.h>
#include <signal.h>

namespace agent {

/* The signals the thread takes; blocked by main before any thread starts. */
extern sigset_t agent_signals;
extern pthread_t signal_thread;

/* The thread's function. */
void *take_signals(void *);

}  // namespace agent

#endif
