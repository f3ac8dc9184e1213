#include "stream_removal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// -1 with errno kept and the call that failed, with its error, in err.
int failed(const char *call, int fd, char *err, size_t errlen)
{
	int saved = errno;
	snprintf(err, errlen, "%s: %s", call, strerror(saved));
	if (fd != -1)
		close(fd);
	errno = saved;
	return -1;
}

}  // namespace

int results_remove_stream(int dirfd, const char *name, dev_t dev, ino_t ino, char *err, size_t errlen)
{
	// Never through a link, and never a FIFO or device that the open could
	// wait on or act upon: only the file that was listed is emptied.
	int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return failed("openat", -1, err, errlen);
	struct stat st;
	if (fstat(fd, &st) == -1)
		return failed("fstat", fd, err, errlen);
	if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
		close(fd);
		snprintf(err, errlen, "it is not the file that was listed: left as it is");
		errno = ESTALE;
		return -1;
	}
	// A file of more than one name (a backup made with hard links) keeps
	// its contents for the others: only this name goes.
	if (st.st_nlink == 1 && ftruncate(fd, 0) == -1)
		return failed("ftruncate", fd, err, errlen);
	close(fd);
	if (unlinkat(dirfd, name, 0) == -1)
		return failed("unlinkat", -1, err, errlen);
	return 0;
}
