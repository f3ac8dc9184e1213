#include "kernel_state.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "agent_log.h"
#include "kernel.h"

char g_run_id[RUN_ID_SIZE];

namespace kernel {

char bin_dir[PATH_MAX];
char options_dir[PATH_MAX];
char scripts_dir[PATH_MAX];

// Readable while the run that goes is to stop (a stop request, or the agent
// stops); emptied when a run starts. runner_wait polls it.
int stop_pipe[2] = {-1, -1};

// Guards everything below. Only the command loop loads, resets and starts;
// the run thread reads the loaded list while `running` is set.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond;		// a run to start, a run that ended
pthread_t run_thread;
bool run_thread_started;
bool quitting;
bool start_pending;
bool stop_requested;
struct runner_list *loaded;
char loaded_name[kSourceMax];		// the option file or script, as the command gave it
char loaded_command[kSourceMax + 8];	// the command that loaded it
bool running;
char run_source[kSourceMax];
int run_total;
int run_current;		// index of the test that runs or is about to
char current_program[RUNNER_LINE_MAX + 1];	// whose reports count; "" between runs
struct timespec current_since;
int run_errors;
int run_ended_tests;		// tests of the run that have ended
char run_results[RUNNER_TESTS_MAX][kResultTextMax];
result_state results = NO_RUN;
int last_run, last_failed, last_errors;

void empty_stop_pipe()
{
	char buf[64];
	while (read(stop_pipe[0], buf, sizeof buf) > 0)
		;
}

void raise_stop()
{
	char byte = 's';
	ssize_t done;
	do
		done = write(stop_pipe[1], &byte, 1);
	while (done == -1 && errno == EINTR);
	// EAGAIN: the pipe is full of stop bytes, readable all the same.
	if (done != 1 && errno != EAGAIN)
		agent_log("run not told to stop: write: %s", strerror(errno));
}

}  // namespace kernel
