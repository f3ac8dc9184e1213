#include "signal_defaults.h"

#include <signal.h>

extern "C" enum host_signal_result host_signal_defaults(const int *signals, size_t count)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	if (signals == nullptr) {
		for (int sig = 1; sig < NSIG; sig++)
			sigaction(sig, &dfl, nullptr);	// fails for SIGKILL, SIGSTOP and the reserved ones
	} else {
		for (size_t i = 0; i < count; i++)
			if (sigaction(signals[i], &dfl, nullptr) == -1)
				return HOST_SIGNALS_ACTION_FAILED;
	}
	// The actions go first: a signal that the mask held back and that comes
	// once it is empty meets the default action, not the forking program's
	// handler.
	sigset_t none;
	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, nullptr) == -1)
		return HOST_SIGNALS_MASK_FAILED;
	return HOST_SIGNALS_RESET;
}
