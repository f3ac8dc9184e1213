// The end of a test run: the final report, held reports, and the exit status
// that the suite reads as the test's result. The catalogues stay open and the
// locks usable until the process is gone: other threads may still report
// while it ends, and so may exit handlers.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libtest.h"
#include "signal_relay.h"
#include "process_end.h"

namespace {

// Ends a run by one of two paths. test_end picks an outcome from the error count, sends its text
// through kiv_message, releases held reports, then closes both catalogues and destroys the locks
// before it calls lib_exit. finish, which finish_sig also calls, runs clean_up and passes 98 to
// lib_exit, with no report of its own.
constexpr int kExitErrors = 93;
constexpr int kExitInterrupted = 98;
constexpr int kRunOnErrorNumber = 316;

struct Outcome {
	const char *alone;	// stand-alone text, after the test name
	int alone_number;
	const char *suite;	// text under the executive
	int suite_number;
};

const Outcome kTooManyErrors = {"Stopped with too many errors", 310, "Stopped with too many errors!", 311};
const Outcome kErrors = {"Stopped with errors", 312, "Stopped with errors.", 313};
const Outcome kSuccess = {"Stopped successfully.", 314, "Stopped successfully.", 315};

}  // namespace

extern "C" void test_end(void)
{
	relay_hold_sigint();
	// One thread ends the process; another that calls test_end, or whose
	// report ends the process meanwhile, waits here for that end.
	lib_end_claim();
	// Called again by an exit handler of the end's own exit: the final
	// report has been made, and the status stands.
	if (lib_exit_begun())
		lib_exit_as_begun();

	int errors = __atomic_load_n(&test_error, __ATOMIC_RELAXED);
	const Outcome &outcome = !(errors < retry_count) ? kTooManyErrors : errors > 0 ? kErrors : kSuccess;
	int number;
	if (exec_by_kiv) {
		snprintf(msg_buf, sizeof msg_buf, "%s", outcome.suite);
		number = outcome.suite_number;
	} else {
		snprintf(msg_buf, sizeof msg_buf, "%s %s", test_name, outcome.alone);
		number = outcome.alone_number;
	}
	if (run_on_error && errors > 0) {
		size_t len = strlen(msg_buf);
		snprintf(msg_buf + len, sizeof msg_buf - len, "%s", "(run_on_error exit)");
		number = kRunOnErrorNumber;
	}

	kiv_message(0, KIV_VERBOSE, "libtest", number, msg_buf);

	if (__atomic_load_n(&msgsave_count, __ATOMIC_RELAXED) > 0)
		release_saved_msg();
	lib_exit(errors > 0 ? kExitErrors : 0);
}

extern "C" void finish_sig(int sig)
{
	(void)sig;
	finish();
}

extern "C" void finish(void)
{
	// The thread that ends the process on an interrupt runs clean_up unless
	// a report's ending has begun: that ending goes on and its status stands.
	lib_finish_interrupted(lib_end_claim());
}

void lib_finish_interrupted(bool claimed)
{
	if (claimed)
		clean_up();
	lib_exit(kExitInterrupted);
}
