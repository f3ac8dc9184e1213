// Owner-aware use of the library's nine mutexes.
//
// The mutexes keep default attributes; beside each one the library records
// which locks the current thread holds. A report made by a thread that already
// holds a lock (an allocation failure inside delivery, a fault taken inside the
// report path) goes on without taking that lock again instead of waiting on
// itself.
#ifndef LIBTEST_LIB_LOCKS_H
#define LIBTEST_LIB_LOCKS_H

#include <pthread.h>

enum lib_lock_id : unsigned {
	LOCK_TESTNAME,
	LOCK_CLEANUP,
	LOCK_TESTERR,
	LOCK_IPCSEND,
	LOCK_ERRCAUSES,
	LOCK_ACTIONS,
	LOCK_XGRAB,
	LOCK_MSGSAVE,
	LOCK_SYSTEM,
	LOCK_COUNT
};

// Initialises the nine mutexes with default attributes, in the order above.
// They are never destroyed: a report may come while the process ends.
void lib_locks_init();

// The locks that this thread holds, as a bit mask (1 << id). Safe to call from
// a signal handler.
unsigned lib_locks_held();
// Makes this thread act as the holder of the locks in mask: used by the
// thread that reports a fault for a thread frozen while holding them.
void lib_locks_adopt(unsigned mask);

// In a child of fork, which has only the forking thread: every lock that the
// library takes and that this thread has not taken is made free (a thread
// that held it at the fork is not in the child and would never let it go),
// and this thread no longer counts as holding what it only marked.
// mutex_cleanup, which only programs take, is left as it is. For the fork
// handler: it calls nothing but pthread_mutex_init on the library's mutexes.
void lib_locks_reset_in_child();

// Takes the lock for the guard's lifetime, unless this thread holds it already.
// The thread that owns the end of the process does not wait on a lock that a
// thread waiting for that end holds (see process_end.h).
class LibLock {
public:
	explicit LibLock(lib_lock_id id);
	~LibLock();
	LibLock(const LibLock &) = delete;
	LibLock &operator=(const LibLock &) = delete;

private:
	lib_lock_id id_;
	bool marked_;	// this guard set the lock's bit in the mask
	bool taken_;	// and took the mutex
};

#endif
