/*
 * The test kernel's state, shared by its commands (kernel_commands.h), its
 * run thread (kernel_run.h) and its entry points (kernel.h): what is loaded,
 * the run that goes or went last and its results. `lock` guards all of it but
 * the folders (set once, at kernel_init) and the stop pipe.
 */
#ifndef DIAGMOND_KERNEL_STATE_H
#define DIAGMOND_KERNEL_STATE_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include "runner.h"

namespace kernel {

enum result_state { NO_RUN, CLEARED, RESULT };

constexpr size_t kResultTextMax = 160;
constexpr size_t kSourceMax = PATH_MAX;

/* The suite's programs, option files and scripts (kernel_init). */
extern char bin_dir[PATH_MAX];
extern char options_dir[PATH_MAX];
extern char scripts_dir[PATH_MAX];

/* Readable while the run that goes is to stop (a stop request, or the agent
 * stops); emptied when a run starts. runner_wait polls it. */
extern int stop_pipe[2];

/* Guards everything below. Only the command loop loads, resets and starts;
 * the run thread reads the loaded list while `running` is set. */
extern pthread_mutex_t lock;
extern pthread_cond_t cond;		/* a run to start, a run that ended */
extern pthread_t run_thread;
extern bool run_thread_started;
extern bool quitting;
extern bool start_pending;
extern bool stop_requested;
extern struct runner_list *loaded;
extern char loaded_name[kSourceMax];		/* the option file or script, as the command gave it */
extern char loaded_command[kSourceMax + 8];	/* the command that loaded it */
extern bool running;
extern char run_source[kSourceMax];
extern int run_total;
extern int run_current;		/* index of the test that runs or is about to */
extern char current_program[RUNNER_LINE_MAX + 1];	/* whose reports count; "" between runs */
extern struct timespec current_since;
extern int run_errors;
extern int run_ended_tests;	/* tests of the run that have ended */
extern char run_results[RUNNER_TESTS_MAX][kResultTextMax];
extern result_state results;
extern int last_run, last_failed, last_errors;

/* Empties the stop pipe (a run starts). */
void empty_stop_pipe();

/* Makes the stop pipe readable: the run that goes stops. */
void raise_stop();

}  // namespace kernel

#endif
