// Login and logout mark the bounds of the launcher's session. The kernel sees
// only the commands, so neither exchanges anything with it; login takes the
// host-wide kernel session (one launcher or kivcmd at a time loads, resets
// and starts), logout gives it back. While the session is held the launcher
// cannot be stopped from its terminal: a stopped holder would keep every
// other launch waiting.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "kernel_session_lock.h"
#include "kivk_session.h"

namespace {

const int kTerminalStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void terminal_stops(void (*action)(int))
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = action;
	for (int sig : kTerminalStops)
		sigaction(sig, &sa, nullptr);
}

}  // namespace

int login_kivk(const char *host, pid_t pid)
{
	(void)host;
	(void)pid;
	// Ignored before the wait, so that no stop can come between.
	terminal_stops(SIG_IGN);
	if (kiv_session_enter("tolvar")) {
		// An end through exit gives the descriptor back before anything
		// that runs at exit after it needs one (a process at its limit).
		atexit(kiv_session_release);
		return 1;
	}
	terminal_stops(SIG_DFL);
	return 0;
}

int logout_kivk(const char *host, pid_t pid)
{
	(void)host;
	(void)pid;
	kiv_session_release();
	terminal_stops(SIG_DFL);
	return 1;
}
