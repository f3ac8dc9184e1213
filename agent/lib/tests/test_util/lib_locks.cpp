#include "lib_locks.h"

#include "libtest.h"

namespace {

pthread_mutex_t *const kMutexes[LOCK_COUNT] = {
	&mutex_testname, &mutex_cleanup, &mutex_testerr,       &mutex_ipcsend, &mutex_errcauses,
	&mutex_actions,  &mutex_xgrab,   &mutex_msgsave_count, &mutex_system,
};

// Constant-initialised, so a signal handler may read it.
thread_local unsigned t_held_mask = 0;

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

LibLock::LibLock(lib_lock_id id) : id_(id), taken_(false)
{
	unsigned bit = 1u << id;
	if (t_held_mask & bit)
		return;
	// The mask may claim a lock a moment early or late, never miss one that
	// is held: a fault report made for this thread then cannot wait on it.
	t_held_mask |= bit;
	pthread_mutex_lock(kMutexes[id]);
	taken_ = true;
}

LibLock::~LibLock()
{
	if (!taken_)
		return;
	pthread_mutex_unlock(kMutexes[id_]);
	t_held_mask &= ~(1u << id_);
}
