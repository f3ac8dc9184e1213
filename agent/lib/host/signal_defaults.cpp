#include "signal_defaults.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The signals between the classic ones and SIGRTMIN that the C library keeps
// for its threads refuses sigaction for; a caller may still have left them
// ignored, which outlives exec. The system call sets them: an all-zero
// action is the default one, with no flags and an empty mask, whatever the
// layout of the kernel's structure.
void reset_reserved()
{
	unsigned long action[8] = {};
	for (int sig = 32; sig < SIGRTMIN; sig++)
		syscall(SYS_rt_sigaction, sig, action, nullptr, sizeof(unsigned long));
}

}  // namespace

extern "C" enum host_signal_result host_signal_defaults(const int *signals, size_t count)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	if (signals == nullptr) {
		for (int sig = 1; sig < NSIG; sig++)
			sigaction(sig, &dfl, nullptr);	// fails for SIGKILL, SIGSTOP and the reserved ones
		reset_reserved();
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
