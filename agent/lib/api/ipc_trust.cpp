#include "ipc_trust.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>

namespace {

// Nobody but root may change what lies in the folder (or, with the sticky
// bit, rename or remove what root owns in it).
bool folder_ok(const char *path, const struct stat &st, bool sticky_allowed, char *why, size_t whylen)
{
	if (!S_ISDIR(st.st_mode)) {
		snprintf(why, whylen, "%s is not a folder", path);
		return false;
	}
	if (st.st_uid != 0) {
		snprintf(why, whylen, "%s is not owned by root (uid %ld)", path, (long)st.st_uid);
		return false;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_allowed && (st.st_mode & S_ISVTX) != 0)) {
		snprintf(why, whylen, "%s is writable by group or others (mode %03o)", path,
			 (unsigned)(st.st_mode & 07777));
		return false;
	}
	return true;
}

}  // namespace

extern "C" int kiv_folder_trusted(const char *folder, int ancestors, char *why, size_t whylen)
{
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s", folder) >= (int)sizeof path || path[0] != '/') {
		snprintf(why, whylen, "%s: not an absolute path that fits", folder);
		return 0;
	}
	struct stat st;
	// lstat: a symbolic link in place of the folder is not the folder.
	if (lstat(path, &st) != 0) {
		snprintf(why, whylen, "lstat %s: %s", path, strerror(errno));
		return 0;
	}
	if (!folder_ok(path, st, false, why, whylen))
		return 0;
	if (!ancestors)
		return 1;
	// Each folder above, from the nearest up to "/". Every path here was
	// reached without a link in its last part, so each parent is the real one.
	for (;;) {
		char *slash = strrchr(path, '/');
		if (slash == nullptr)
			return 1;
		if (slash == path) {
			if (path[1] == '\0')
				return 1;
			path[1] = '\0';
		} else {
			*slash = '\0';
		}
		if (lstat(path, &st) != 0) {
			snprintf(why, whylen, "lstat %s: %s", path, strerror(errno));
			return 0;
		}
		if (!folder_ok(path, st, true, why, whylen))
			return 0;
	}
}

extern "C" int kiv_file_trusted(const char *path, char *why, size_t whylen)
{
	struct stat st;
	if (lstat(path, &st) != 0) {
		snprintf(why, whylen, "lstat %s: %s", path, strerror(errno));
		return 0;
	}
	if (!S_ISREG(st.st_mode)) {
		snprintf(why, whylen, "%s is not a regular file", path);
		return 0;
	}
	if (st.st_uid != 0) {
		snprintf(why, whylen, "%s is not owned by root (uid %ld)", path, (long)st.st_uid);
		return 0;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		snprintf(why, whylen, "%s is writable by group or others (mode %03o)", path,
			 (unsigned)(st.st_mode & 07777));
		return 0;
	}
	return 1;
}

extern "C" int kiv_queue_trusted(int msqid, char *why, size_t whylen)
{
	struct msqid_ds ds;
	if (msgctl(msqid, IPC_STAT, &ds) != 0) {
		snprintf(why, whylen, "queue %d: msgctl IPC_STAT: %s", msqid, strerror(errno));
		return 0;
	}
	if (ds.msg_perm.uid != 0 || ds.msg_perm.cuid != 0) {
		snprintf(why, whylen, "queue %d is not the agent's: owner uid %ld, creator uid %ld", msqid,
			 (long)ds.msg_perm.uid, (long)ds.msg_perm.cuid);
		return 0;
	}
	return 1;
}

extern "C" int kiv_semset_trusted(int semid, char *why, size_t whylen)
{
	struct semid_ds ds;
	if (semctl(semid, 0, IPC_STAT, &ds) != 0) {
		snprintf(why, whylen, "semaphore set %d: semctl IPC_STAT: %s", semid, strerror(errno));
		return 0;
	}
	if (ds.sem_perm.uid != 0 || ds.sem_perm.cuid != 0) {
		snprintf(why, whylen, "semaphore set %d is not root's: owner uid %ld, creator uid %ld", semid,
			 (long)ds.sem_perm.uid, (long)ds.sem_perm.cuid);
		return 0;
	}
	return 1;
}
