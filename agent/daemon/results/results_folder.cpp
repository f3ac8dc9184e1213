/*
 * Makes and opens the streams' folder, then checks and adjusts it through the descriptor, so that
 * a swap at the path cannot come between check and use. A later refind runs the same opening
 * steps, passed as a callback.
 */
#include "results_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_log.h"
#include "safe_files.h"

namespace {

constexpr mode_t kFolderMode = 0755;

}  // namespace

int results_folder_open(const char *path, char *err, size_t errlen)
{
	// EEXIST may mean a file or a link as well; the flags of open refuse those.
	if (mkdir(path, kFolderMode) == -1 && errno != EEXIST) {
		snprintf(err, errlen, "mkdir %s: %s", path, strerror(errno));
		return -1;
	}
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		snprintf(err, errlen, "open %s: %s", path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
		snprintf(err, errlen, "%s is not a folder of the agent's own that only it can write", path);
		close(fd);
		return -1;
	}
	// The umask may have narrowed mkdir's mode: 077 leaves 0700, which becomes 0755 here.
	if ((st.st_mode & 07777) != kFolderMode && fchmod(fd, kFolderMode) == -1) {
		snprintf(err, errlen, "fchmod %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

bool results_folder_refind(const char *path, int *dir_fd, char *err, size_t errlen)
{
	int rc = safe_folder_refind(path, results_folder_open, dir_fd, err, errlen);
	if (rc == 1)
		agent_log("results folder %s is another than before: streams go to the one there now", path);
	return rc != -1;
}
