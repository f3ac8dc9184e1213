// System V signal semantics and the clean signal state of a new program.
#include <signal.h>

#include "platform.h"
#include "signal_defaults.h"

extern "C" int platform_sigset(int sig, void (*handler)(int))
{
	struct sigaction action = {};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	sigaddset(&action.sa_mask, sig);
	// Stays installed after each delivery (no SA_RESETHAND); interrupted
	// calls of the program go on.
	action.sa_flags = SA_RESTART;
	return sigaction(sig, &action, nullptr);
}

extern "C" void platform_child_signal_defaults(void)
{
	static const int kReset[] = {SIGINT, SIGQUIT, SIGUSR2, SIGHUP, SIGTERM};
	host_signal_defaults(kReset, sizeof kReset / sizeof kReset[0]);
}
