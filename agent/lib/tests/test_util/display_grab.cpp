// The display grab, and whether the suite's user interface runs on this host.
#include "lib_locks.h"
#include "libtest.h"

namespace {

// Succeeds when a process whose listing line holds "kivui" exists.
const char kProcessListCommand[] = "/bin/ps -ale | grep kivui > /dev/null";

}  // namespace

extern "C" int xgrab_p(void)
{
	{
		LibLock guard(LOCK_SYSTEM);
		if (system_kiv(kProcessListCommand) == 0)
			__atomic_store_n(&kivui_is_local, -1, __ATOMIC_RELAXED);
	}
	LibLock guard(LOCK_XGRAB);
	__atomic_store_n(&xgrab_lock, -1, __ATOMIC_RELAXED);
	__atomic_store_n(&xgrab_call, -1, __ATOMIC_RELAXED);
	return 0;
}

extern "C" int xgrab_v(void)
{
	LibLock guard(LOCK_XGRAB);
	__atomic_store_n(&xgrab_lock, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&xgrab_call, -1, __ATOMIC_RELAXED);
	return 0;
}
