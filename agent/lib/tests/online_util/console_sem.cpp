// The host-wide console lock: one System V semaphore that every test program
// on the host shares. The first process creates it free (value 1), the others
// attach to it. Takes and gives are made with SEM_UNDO, so the system gives
// back what a process still holds when it ends.
//
// The lock is one per process: the semaphore is taken once for the process
// (the undo record is the process's), a take while the process holds it only
// counts, and the give that matches the first take hands it back. A give by
// a process that does not hold it changes nothing.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include "fork_child.h"
#include "ipc_trust.h"
#include "libtest.h"

namespace {

constexpr key_t kConsoleSemKeyDefault = 1236;
// The key can be set, like the agent's key file, so that a test run can use
// a lock of its own instead of the host's.
constexpr char kConsoleSemKeyEnv[] = "KIV_CONSOLE_SEM_KEY";
constexpr int kConsoleSemMode = 0666;
// Under the suite the lock is root's alone: tests run by the agent wait on it,
// and a set any local user may take would let that user hold them for good.
constexpr int kSuiteConsoleSemMode = 0660;
// Attempts to create or attach when the set vanishes between the two.
constexpr int kAttachAttempts = 3;

key_t console_key = kConsoleSemKeyDefault;
pthread_once_t console_key_once = PTHREAD_ONCE_INIT;

// Decimal, 0x-hex or octal, any 32-bit value but 0 (IPC_PRIVATE would give
// every process a set of its own). Anything else means the default.
void read_console_key()
{
	// secure_getenv: a set-user-id test must not let its caller pick which
	// lock it takes.
	const char *text = secure_getenv(kConsoleSemKeyEnv);
	if (text == nullptr || text[0] == '\0')
		return;
	errno = 0;
	char *end = nullptr;
	long value = strtol(text, &end, 0);
	if (errno != 0 || end == text || *end != '\0')
		return;
	if (value < INT32_MIN || value > (long)UINT32_MAX || value == 0)
		return;
	console_key = (key_t)(int32_t)(uint32_t)value;
}

key_t console_sem_key()
{
	pthread_once(&console_key_once, read_console_key);
	return console_key;
}

// The calling process's semadj record (SEM_UNDO) makes the system reverse
// each take and give when the process ends.
int console_semop(short delta, short flags)
{
	struct sembuf op;
	op.sem_num = 0;
	op.sem_op = delta;
	op.sem_flg = (short)(SEM_UNDO | flags);
	return semop(console_sem, &op, 1);
}

// Others may operate on the set: alter for everybody, or for a group that is
// not root's.
bool open_to_others(const struct semid_ds &ds)
{
	// The group of the set's creator keeps its access whatever the set's
	// group is later given.
	return (ds.sem_perm.mode & 0002) != 0 ||
	       ((ds.sem_perm.mode & 0020) != 0 && (ds.sem_perm.gid != 0 || ds.sem_perm.cgid != 0));
}

// Gives the set made by this process to root's group (or to root alone when
// its creator's group is another). false after saying why.
bool close_to_root_group(int semid)
{
	struct semid_ds ds;
	if (semctl(semid, 0, IPC_STAT, &ds) != 0) {
		fprintf(stderr, "semctl(IPC_STAT): %s\n", strerror(errno));
		return false;
	}
	if (ds.sem_perm.gid == 0 && ds.sem_perm.cgid == 0)
		return true;
	ds.sem_perm.gid = 0;
	// The creator's group cannot be changed, and the kernel grants it the
	// group's access: the set is then root's alone.
	if (ds.sem_perm.cgid != 0)
		ds.sem_perm.mode &= ~(unsigned short)0077;
	if (semctl(semid, 0, IPC_SET, &ds) != 0) {
		fprintf(stderr, "semctl(IPC_SET): %s\n", strerror(errno));
		return false;
	}
	return true;
}

enum class Verdict { usable, refused, remake };

// Under the suite, a set whose owner or creator is not root is not the
// suite's lock: it is refused, never waited on. One of root's that others
// may alter (made by a test run by hand) cannot be trusted either: closing
// it would not take back a hold or a value that someone else set while it
// was open, so root removes it and makes a fresh one; a test that is not
// root refuses it.
Verdict console_sem_verdict(int semid)
{
	if (!exec_by_kiv)
		return Verdict::usable;
	char why[160];
	if (!kiv_semset_trusted(semid, why, sizeof why)) {
		fprintf(stderr, "console lock refused: %s\n", why);
		return Verdict::refused;
	}
	struct semid_ds ds;
	if (semctl(semid, 0, IPC_STAT, &ds) != 0) {
		fprintf(stderr, "console lock refused: semaphore set %d: semctl IPC_STAT: %s\n", semid,
			strerror(errno));
		return Verdict::refused;
	}
	if (!open_to_others(ds))
		return Verdict::usable;
	if (geteuid() != 0) {
		fprintf(stderr, "console lock refused: semaphore set %d is open to others (mode %03o)\n", semid,
			(unsigned)(ds.sem_perm.mode & 0777));
		return Verdict::refused;
	}
	// Removed by its id: a fresh set that another test made meanwhile is
	// not touched, and one already gone is made again all the same.
	if (semctl(semid, 0, IPC_RMID) != 0 && errno != EINVAL && errno != EIDRM) {
		fprintf(stderr, "console lock refused: semaphore set %d open to others: semctl IPC_RMID: %s\n",
			semid, strerror(errno));
		return Verdict::refused;
	}
	return Verdict::remake;
}

// This process's hold of the lock, under its mutex. pid tells whose it is: a
// child forked while the parent holds it holds nothing (the system gives a
// child no undo record). taking is set while one thread waits for the
// semaphore; the others wait for it to settle rather than take the
// semaphore a second time for the same process.
struct Hold {
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t settled = PTHREAD_COND_INITIALIZER;
	pid_t pid = 0;
	int semid = -1;	// the set that is held
	int depth = 0;	// takes not yet given back
	bool taking = false;
};

Hold hold;

// With hold.mutex held: drops a hold that is not this process's, or whose
// set this process no longer uses.
void settle_hold()
{
	pid_t self = getpid();
	if (hold.pid != self) {
		hold.pid = self;
		hold.semid = -1;
		hold.depth = 0;
		hold.taking = false;
	}
	if (hold.depth > 0 && hold.semid != console_sem) {
		hold.semid = -1;
		hold.depth = 0;
	}
}

// Takes the semaphore for this process once; with wait clear, never waits
// (also not for another thread's take). 0 taken, -1 not.
int console_take(bool wait)
{
	pthread_mutex_lock(&hold.mutex);
	settle_hold();
	while (hold.taking) {
		if (!wait) {
			pthread_mutex_unlock(&hold.mutex);
			return -1;
		}
		pthread_cond_wait(&hold.settled, &hold.mutex);
		settle_hold();
	}
	if (hold.depth > 0) {
		hold.depth++;
		pthread_mutex_unlock(&hold.mutex);
		return 0;
	}
	hold.taking = true;
	pthread_mutex_unlock(&hold.mutex);

	if (console_sem < 0)
		init_console_sem();
	int rc = 0;
	if (wait) {
		while ((rc = console_semop(-1, 0)) != 0) {
			// A signal interrupted the wait: wait again, as often as it
			// happens.
			if (errno != EINTR)
				break;
			errno = 0;
		}
	} else if ((rc = console_semop(-1, IPC_NOWAIT)) != 0 && errno == EINTR) {
		fputs("WARNING! semop() failed, try again\n", stdout);
		fflush(stdout);
		rc = console_semop(-1, IPC_NOWAIT);
	}
	int saved = errno;

	pthread_mutex_lock(&hold.mutex);
	hold.taking = false;
	if (rc == 0) {
		hold.pid = getpid();
		hold.semid = console_sem;
		hold.depth = 1;
	}
	pthread_cond_broadcast(&hold.settled);
	pthread_mutex_unlock(&hold.mutex);
	errno = saved;
	return rc == 0 ? 0 : -1;
}

}  // namespace

void console_hold_reset_in_child()
{
	// Another thread of the parent may have held the mutex, or waited on
	// the condition, or been taking the semaphore; none of them is here.
	// The hold itself is dropped by settle_hold, since its pid is the
	// parent's.
	pthread_mutex_init(&hold.mutex, nullptr);
	pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
	hold.settled = fresh;
	hold.taking = false;
}

extern "C" int init_console_sem(void)
{
	key_t key = console_sem_key();
	int mode = exec_by_kiv ? kSuiteConsoleSemMode : kConsoleSemMode;
	// Under the suite only root makes the lock: a set of anyone else's is
	// refused by root's tests.
	int create = exec_by_kiv && geteuid() != 0 ? 0 : IPC_CREAT | IPC_EXCL;
	for (int attempt = 0; attempt < kAttachAttempts; attempt++) {
		console_sem = create == 0 ? -1 : semget(key, 1, create | mode);
		if (console_sem >= 0) {
			// Under the suite the group is root's too, whatever this
			// process's group is: root's next test would take a set
			// that another group may alter for one open to others.
			if (exec_by_kiv && !close_to_root_group(console_sem)) {
				semctl(console_sem, 0, IPC_RMID);
				console_sem = -1;
				break;
			}
			// This process made the set: it starts free.
			if (semctl(console_sem, 0, SETVAL, 1) == 0)
				return 0;
			fprintf(stderr, "semctl(SETVAL): %s\n", strerror(errno));
			// A set left taken would hold every caller for good.
			semctl(console_sem, 0, IPC_RMID);
			console_sem = -1;
			break;
		}
		if (create != 0 && errno != EEXIST)
			break;
		// Attach without IPC_CREAT: a set that was removed since the
		// exclusive create failed is made again by that create, with its
		// value set, never here, where it would start taken.
		console_sem = semget(key, 1, mode);
		if (console_sem >= 0) {
			Verdict verdict = console_sem_verdict(console_sem);
			if (verdict == Verdict::usable)
				return 0;
			if (verdict == Verdict::remake)
				continue;
			break;
		}
		if (exec_by_kiv && (errno == EACCES || (errno == ENOENT && create == 0))) {
			fprintf(stderr, "console lock refused: %s\n",
				errno == EACCES ? "the suite's lock is root's (semget: Permission denied)"
						: "the suite's lock is made by root only (none yet)");
			break;
		}
		if (errno != ENOENT)
			break;
	}
	console_sem = -1;
	fprintf(stderr, "fail get sem\n");
	return -1;
}

extern "C" int console_p(void)
{
	return console_take(true);
}

extern "C" int console_p_nowait(void)
{
	return console_take(false);	// -1 too while another process holds it
}

extern "C" int console_v(void)
{
	// No attaching: a give without a take of this process's set fails.
	pthread_mutex_lock(&hold.mutex);
	settle_hold();
	if (console_sem < 0 || hold.depth == 0) {
		pthread_mutex_unlock(&hold.mutex);
		return -1;
	}
	if (hold.depth > 1) {
		hold.depth--;
		pthread_mutex_unlock(&hold.mutex);
		return 0;
	}
	int rc = console_semop(1, 0);
	int saved = errno;
	// A set removed meanwhile holds nothing any more.
	if (rc == 0 || saved == EIDRM || saved == EINVAL) {
		hold.depth = 0;
		hold.semid = -1;
	}
	pthread_mutex_unlock(&hold.mutex);
	errno = saved;
	return rc == 0 ? 0 : -1;
}

extern "C" void rm_console_sem(void)
{
	// Waiters on the removed set fail; the next take of this process makes a
	// fresh one. Other processes keep the old identifier until they attach
	// again.
	pthread_mutex_lock(&hold.mutex);
	settle_hold();
	if (console_sem >= 0)
		semctl(console_sem, 0, IPC_RMID);
	console_sem = -1;
	hold.semid = -1;
	hold.depth = 0;
	pthread_mutex_unlock(&hold.mutex);
}
