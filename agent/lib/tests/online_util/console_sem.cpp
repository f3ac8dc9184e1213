// The host-wide console lock: one System V semaphore that every test program
// on the host shares. The first process creates it free (value 1), the others
// attach to it. Takes and gives are made with SEM_UNDO, so the system gives
// back what a process still holds when it ends.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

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

// Under the suite, a set whose owner or creator is not root is not the
// suite's lock: it is refused, never waited on. One of root's that others
// may alter (made by a test run by hand) is closed to them first.
bool console_sem_usable(int semid)
{
	if (!exec_by_kiv)
		return true;
	char why[160];
	if (!kiv_semset_trusted(semid, why, sizeof why)) {
		fprintf(stderr, "console lock refused: %s\n", why);
		return false;
	}
	struct semid_ds ds;
	if (geteuid() == 0 && semctl(semid, 0, IPC_STAT, &ds) == 0 && (ds.sem_perm.mode & 0777) != kSuiteConsoleSemMode) {
		ds.sem_perm.mode = kSuiteConsoleSemMode;
		ds.sem_perm.gid = 0;
		if (semctl(semid, 0, IPC_SET, &ds) != 0) {
			fprintf(stderr, "console lock refused: semaphore set %d open to others: semctl IPC_SET: %s\n",
				semid, strerror(errno));
			return false;
		}
	}
	return true;
}

}  // namespace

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
			if (console_sem_usable(console_sem))
				return 0;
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
	if (console_sem < 0)
		init_console_sem();
	while (console_semop(-1, 0) != 0) {
		// A signal interrupted the wait: wait again, as often as it happens.
		if (errno != EINTR)
			return -1;
		errno = 0;
	}
	return 0;
}

extern "C" int console_p_nowait(void)
{
	if (console_sem < 0)
		init_console_sem();
	if (console_semop(-1, IPC_NOWAIT) == 0)
		return 0;
	if (errno != EINTR)
		return -1;	// EAGAIN: another process holds the lock
	fputs("WARNING! semop() failed, try again\n", stdout);
	fflush(stdout);
	if (console_semop(-1, IPC_NOWAIT) == 0)
		return 0;
	return -1;
}

extern "C" int console_v(void)
{
	// No attaching: a give without a take of this process's set fails.
	if (console_sem < 0)
		return -1;
	if (console_semop(1, 0) != 0)
		return -1;
	return 0;
}

extern "C" void rm_console_sem(void)
{
	// Waiters on the removed set fail; the next take of this process makes a
	// fresh one. Other processes keep the old identifier until they attach
	// again.
	if (console_sem >= 0)
		semctl(console_sem, 0, IPC_RMID);
	console_sem = -1;
}
