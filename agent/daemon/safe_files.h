/*
 * How the agent opens, reuses and removes its files (pid file, temporary pid
 * file, lock, log) and checks their folder. The agent runs as root and the
 * paths may have been prepared by someone else: a symbolic link, a FIFO or a
 * device there, a file of another user, or a folder others can write would
 * let them make the agent replace, truncate or append to a file of their
 * choice, or hang it. Each is refused at once with the reason.
 */
#ifndef DIAGMOND_SAFE_FILES_H
#define DIAGMOND_SAFE_FILES_H

#include <stddef.h>
#include <sys/types.h>

/*
 * Opens path without following a symbolic link and without waiting on it,
 * and keeps it only when it is a regular file; one that existed before must
 * be owned by the agent's user and not be writable by group or others.
 * flags as for open(2) (O_CREAT, O_TRUNC, O_APPEND...; O_CLOEXEC is added).
 * The descriptor, or -1 with the reason in err.
 */
int safe_open(const char *path, int flags, mode_t mode, char *err, size_t errlen);

/* The agent's folder: a folder (not a link) of the agent's user that group
 * and others cannot write, below folders of root or the agent's user that
 * group and others cannot write (or that are sticky). 0, or -1 with the
 * reason in err. */
int safe_folder_check(const char *folder, char *err, size_t errlen);

/*
 * Whether the agent may replace or remove path: 1 it is a regular file of the
 * agent's user, 0 there is nothing there, -1 something else is there (reason
 * in err), which the agent leaves alone.
 */
int safe_own_file(const char *path, char *err, size_t errlen);

/*
 * The folder at path found again by its path, so that one moved away and
 * made again, or one mounted over it, is the one used: open_folder opens it
 * with the caller's checks (the descriptor, or -1 with the reason in err).
 * When it is another folder than *dir_fd's (another device or inode), *dir_fd
 * is closed and becomes the new one. 1 it is another now, 0 it is the same,
 * -1 it cannot be opened (the reason in err; *dir_fd stays as it was).
 */
int safe_folder_refind(const char *path, int (*open_folder)(const char *path, char *err, size_t errlen),
		       int *dir_fd, char *err, size_t errlen);

#endif
