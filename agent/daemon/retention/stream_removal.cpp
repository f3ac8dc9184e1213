#include "stream_removal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int results_remove_stream(int dirfd, const char *name, dev_t dev, ino_t ino)
{
	// Never through a link, and never a FIFO or device that the open could
	// wait on or act upon: only the file that was listed is emptied.
	int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstat(fd, &st) == -1) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
		close(fd);
		errno = ESTALE;
		return -1;
	}
	if (ftruncate(fd, 0) == -1) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	close(fd);
	return unlinkat(dirfd, name, 0);
}
