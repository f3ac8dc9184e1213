#include "safe_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a file or folder of the agent's must look like; false with the reason.
bool owned_and_closed(const char *path, const struct stat &st, char *err, size_t errlen)
{
	if (st.st_uid != geteuid()) {
		snprintf(err, errlen, "%s is owned by uid %ld, not by the agent's user (uid %ld): refused", path,
			 (long)st.st_uid, (long)geteuid());
		return false;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		snprintf(err, errlen, "%s is writable by group or others (mode %03o): refused", path,
			 (unsigned)(st.st_mode & 07777));
		return false;
	}
	return true;
}

}  // namespace

int safe_open(const char *path, int flags, mode_t mode, char *err, size_t errlen)
{
	// Whether the file was there before decides whether its owner and mode
	// are checked: one made now is the agent's own.
	struct stat before;
	bool existed = lstat(path, &before) == 0;
	// A FIFO or device is not even opened (that alone may block or act).
	if (existed && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
		snprintf(err, errlen, "%s is not a regular file: refused", path);
		return -1;
	}
	int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	if (!existed && (flags & O_CREAT) != 0)
		open_flags |= O_EXCL;	// a file planted in the meantime is not taken
	int fd = open(path, open_flags, mode);
	if (fd == -1) {
		if (errno == ELOOP)
			snprintf(err, errlen, "%s is a symbolic link: refused", path);
		else
			snprintf(err, errlen, "open %s: %s", path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1) {
		snprintf(err, errlen, "fstat %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		snprintf(err, errlen, "%s is not a regular file: refused", path);
		close(fd);
		return -1;
	}
	if (existed && !owned_and_closed(path, st, err, errlen)) {
		close(fd);
		return -1;
	}
	// Blocking from here on, as any regular file.
	int fl = fcntl(fd, F_GETFL);
	if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
		snprintf(err, errlen, "fcntl %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

int safe_folder_check(const char *folder, char *err, size_t errlen)
{
	struct stat st;
	if (lstat(folder, &st) == -1) {
		snprintf(err, errlen, "lstat %s: %s", folder, strerror(errno));
		return -1;
	}
	if (!S_ISDIR(st.st_mode)) {
		snprintf(err, errlen, "%s is not a folder: refused", folder);
		return -1;
	}
	if (!owned_and_closed(folder, st, err, errlen))
		return -1;
	// Whoever may rename a folder above may put another folder, or a link
	// to one, in the agent's place: each one up to "/" is root's or the
	// agent's user's and closed, or sticky like /tmp (where only the owner
	// of the entry below may rename it, and that owner was checked).
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s", folder) >= (int)sizeof path) {
		snprintf(err, errlen, "folder path too long: %s", folder);
		return -1;
	}
	for (;;) {
		char *slash = strrchr(path, '/');
		if (slash == nullptr)
			return 0;	// a relative path ends at the working folder
		if (slash == path) {
			if (path[1] == '\0')
				return 0;
			path[1] = '\0';
		} else {
			*slash = '\0';
		}
		if (stat(path, &st) == -1) {
			snprintf(err, errlen, "stat %s: %s", path, strerror(errno));
			return -1;
		}
		if (st.st_uid != 0 && st.st_uid != geteuid()) {
			snprintf(err, errlen, "%s, above the agent's folder, is owned by uid %ld: refused", path,
				 (long)st.st_uid);
			return -1;
		}
		if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
			snprintf(err, errlen, "%s, above the agent's folder, is writable by group or others (mode %03o): refused",
				 path, (unsigned)(st.st_mode & 07777));
			return -1;
		}
	}
}

int safe_own_file(const char *path, char *err, size_t errlen)
{
	struct stat st;
	if (lstat(path, &st) == -1) {
		if (errno == ENOENT)
			return 0;
		snprintf(err, errlen, "lstat %s: %s", path, strerror(errno));
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		snprintf(err, errlen, "%s is not a regular file: left in place", path);
		return -1;
	}
	if (st.st_uid != geteuid()) {
		snprintf(err, errlen, "%s is owned by uid %ld: left in place", path, (long)st.st_uid);
		return -1;
	}
	return 1;
}

int safe_folder_refind(const char *path, int (*open_folder)(const char *path, char *err, size_t errlen),
		       int *dir_fd, char *err, size_t errlen)
{
	int fd = open_folder(path, err, errlen);
	if (fd == -1)
		return -1;
	struct stat now, before;
	if (fstat(fd, &now) == 0 && fstat(*dir_fd, &before) == 0 && now.st_dev == before.st_dev &&
	    now.st_ino == before.st_ino) {
		close(fd);
		return 0;
	}
	close(*dir_fd);
	*dir_fd = fd;
	return 1;
}
