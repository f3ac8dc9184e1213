/*
 * The kernel's runs: one thread, for the agent's life, runs each run's tests
 * in turn under their time limits (run_begin, run_go, then test by test to
 * the run's end), writing what each test did to the log, the results stream
 * and the views.
 */
#ifndef DIAGMOND_KERNEL_RUN_H
#define DIAGMOND_KERNEL_RUN_H

#include "run_id.h"

namespace kernel {

/* A run begun by "start" that goes once the reply is sent (kernel_after_reply):
 * waking the run thread first would have the client wait while it starts the
 * first test. Only the command loop uses these. */
extern bool go_pending;
extern char go_run_id[RUN_ID_SIZE];
extern int go_total;

/* Begins a run of the loaded tests: its id, its record and its results
 * stream. Called with the lock held, from the command loop. */
void run_begin();

/* Has the run thread start the run begun; called without the lock. */
void run_go(const char *run_id, int total);

/* The run thread's function. */
void *run_thread_main(void *);

}  // namespace kernel

#endif
