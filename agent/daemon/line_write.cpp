#include "line_write.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

unsigned long count_lines(const char *text, size_t len)
{
	unsigned long n = 0;
	for (const char *p = text, *end = text + len; (p = (const char *)memchr(p, '\n', (size_t)(end - p)));
	     p++)
		n++;
	return n;
}

}  // namespace

bool line_write_all(int fd, const char *lines, size_t len, struct line_write *w)
{
	size_t written = 0;
	w->lost = 0;
	w->err = 0;
	w->cut_failed = nullptr;
	w->cut_err = 0;
	while (written < len) {
		ssize_t done = write(fd, lines + written, len - written);
		if (done == -1 && errno == EINTR)
			continue;
		if (done <= 0) {
			w->err = done == 0 ? ENOSPC : errno;
			break;
		}
		written += (size_t)done;
	}
	if (written == len)
		return true;
	// The lines written whole stay; a torn one goes.
	size_t whole = written;
	while (whole > 0 && lines[whole - 1] != '\n')
		whole--;
	w->lost = count_lines(lines + whole, len - whole);
	if (w->lost == 0)
		w->lost = 1;
	if (whole == written)
		return false;
	// With O_APPEND the offset is just past the last byte written here.
	off_t end = lseek(fd, 0, SEEK_CUR);
	if (end == -1) {
		w->cut_failed = "lseek";
		w->cut_err = errno;
	} else if (ftruncate(fd, end - (off_t)(written - whole)) == -1) {
		w->cut_failed = "ftruncate";
		w->cut_err = errno;
	}
	return false;
}
