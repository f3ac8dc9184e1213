#include "lib_locks.h"

#include <time.h>

#include "libtest.h"
#include "process_end.h"

namespace {

pthread_mutex_t *const kMutexes[LOCK_COUNT] = {
	&mutex_testname, &mutex_cleanup, &mutex_testerr,       &mutex_ipcsend, &mutex_errcauses,
	&mutex_actions,  &mutex_xgrab,   &mutex_msgsave_count, &mutex_system,
};

// Constant-initialised, so a signal handler may read it.
thread_local unsigned t_held_mask = 0;

// The owner of the end takes a lock unless a thread that waits for the end
// holds it: such a thread never lets it go, and may record it a moment after
// the owner has begun to wait, so the owner looks again every millisecond.
bool take_as_owner(pthread_mutex_t *m, unsigned bit)
{
	for (;;) {
		if (pthread_mutex_trylock(m) == 0)
			return true;
		if ((lib_end_parked_locks() & bit) != 0)
			return false;
		struct timespec ms = {0, 1000 * 1000};
		nanosleep(&ms, nullptr);
	}
}

}  // namespace

void lib_locks_init()
{
	for (pthread_mutex_t *m : kMutexes)
		pthread_mutex_init(m, nullptr);
}

unsigned lib_locks_held()
{
	return t_held_mask;
}

void lib_locks_adopt(unsigned mask)
{
	t_held_mask |= mask;
}

LibLock::LibLock(lib_lock_id id) : id_(id), marked_(false), taken_(false)
{
	unsigned bit = 1u << id;
	if (t_held_mask & bit)
		return;
	// The mask may claim a lock a moment early or late, never miss one that
	// is held: a fault report made for this thread then cannot wait on it.
	t_held_mask |= bit;
	marked_ = true;
	if (lib_end_owned()) {
		taken_ = take_as_owner(kMutexes[id], bit);
		return;
	}
	pthread_mutex_lock(kMutexes[id]);
	taken_ = true;
}

LibLock::~LibLock()
{
	if (!marked_)
		return;
	if (taken_)
		pthread_mutex_unlock(kMutexes[id_]);
	t_held_mask &= ~(1u << id_);
}
