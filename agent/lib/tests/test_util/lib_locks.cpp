#include "lib_locks.h"

#include <time.h>

#include "fork_child.h"
#include "libtest.h"
#include "process_end.h"

namespace {

pthread_mutex_t *const kMutexes[LOCK_COUNT] = {
	&mutex_testname, &mutex_cleanup, &mutex_testerr,       &mutex_ipcsend, &mutex_errcauses,
	&mutex_actions,  &mutex_xgrab,   &mutex_msgsave_count, &mutex_system,
};

// Constant-initialised, so a signal handler may read it.
thread_local unsigned t_held_mask = 0;
// The locks whose mutex this thread has taken and not yet given back (a
// subset of t_held_mask: the owner of the end may hold a lock without it).
thread_local unsigned t_taken_mask = 0;

// The locks the library takes; mutex_cleanup is only the program's.
constexpr unsigned kLibraryTaken = ((1u << LOCK_COUNT) - 1) & ~(1u << LOCK_CLEANUP);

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

// Registered when the library is loaded, before any thread of the program
// can fork.
struct ForkChildHandler {
	ForkChildHandler() { pthread_atfork(nullptr, nullptr, lib_fork_child); }
} g_fork_child_handler;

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

void lib_locks_reset_in_child()
{
	for (unsigned id = 0; id < LOCK_COUNT; id++) {
		unsigned bit = 1u << id;
		if ((kLibraryTaken & bit) != 0 && (t_taken_mask & bit) == 0)
			pthread_mutex_init(kMutexes[id], nullptr);
	}
	// What this thread marked but did not take (adopted from a frozen
	// thread, or passed by as the owner of the end) is no one's now.
	t_held_mask &= t_taken_mask | ~kLibraryTaken;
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
		if (taken_)
			t_taken_mask |= bit;
		return;
	}
	pthread_mutex_lock(kMutexes[id]);
	taken_ = true;
	t_taken_mask |= bit;
}

LibLock::~LibLock()
{
	if (!marked_)
		return;
	if (taken_) {
		t_taken_mask &= ~(1u << id_);
		pthread_mutex_unlock(kMutexes[id_]);
	}
	t_held_mask &= ~(1u << id_);
}
