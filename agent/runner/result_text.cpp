// How a test ended, as a verdict and as the logs say it.
#include <stdio.h>
#include <string.h>

#include "runner.h"

// Turns a finished runner_result into a pass or fail verdict and a line of log text; end decides
// which other fields count.
extern "C" int runner_failed(const struct runner_result *res)
{
	return !(res->end == RUNNER_EXITED && res->status == 0);
}

extern "C" void runner_describe(const struct runner_result *res, const struct runner_test *t,
				char *buf, size_t len)
{
	switch (res->end) {
	case RUNNER_EXITED:
		snprintf(buf, len, "ended (exit status %d)", res->status);
		break;
	case RUNNER_SIGNALED: {
		// Gives the name without its prefix, so 9 becomes "KILL" and prints as SIGKILL; null for
		// an unknown number drops the prefix too.
		const char *abbrev = sigabbrev_np(res->status);
		snprintf(buf, len, "stopped: killed by signal %d (%s%s)", res->status,
			 abbrev != nullptr ? "SIG" : "", abbrev != nullptr ? abbrev : "unknown signal");
		break;
	}
	case RUNNER_TIMED_OUT:
		snprintf(buf, len, "stopped: time limit of %u s reached", t->limit_s);
		break;
	case RUNNER_STOPPED:
		// Set when poll failed in runner_wait_output; a stop through stop_fd leaves it null.
		if (res->call != nullptr)
			snprintf(buf, len, "stopped: %s: %s", res->call, strerror(res->err));
		else
			snprintf(buf, len, "stopped: the run was stopped");
		break;
	case RUNNER_NOT_STARTED:
		snprintf(buf, len, "could not start: %s: %s", res->call, strerror(res->err));
		break;
	}
}
