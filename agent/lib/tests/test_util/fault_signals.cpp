// Fault signals become a numbered FATAL report and exit status 100 + signal,
// unless the user asked for core files (-c).
#include <signal.h>

#include "lib_text.h"
#include "libtest.h"
#include "signal_relay.h"

namespace {

struct FaultText {
	int sig;
	int number;
	const char *builtin;
};

const FaultText kFaultTexts[] = {
	{SIGILL, 8310, "illegal instruction"},
	{SIGTRAP, 8311, "trace trap"},
#ifdef SIGEMT
	{SIGEMT, 8312, "emulator trap"},
#endif
	{SIGFPE, 8313, "arithmetic exception"},
	{SIGBUS, 8314, "bus error"},
	{SIGSEGV, 8315, "segmentation violation"},
	{SIGSYS, 8316, "bad argument to system call"},
};

const char *fault_text(int sig)
{
	for (const FaultText &f : kFaultTexts)
		if (f.sig == sig)
			return lib_text(f.number, f.builtin);
	return lib_text(8317, "unknown exception signal");
}

}  // namespace

extern "C" void exception(int sig)
{
	kiv_message(100 + sig, KIV_FATAL, nullptr, 0, "\"%s(%d)\"", fault_text(sig), sig);
}

extern "C" void check_coredump(void)
{
	if (core_file)
		return;
	relay_install(SIGILL);
	relay_install(SIGBUS);
	relay_install(SIGSEGV);
}
