/*
 * Whole lines onto a file opened with O_APPEND (the log, a results stream):
 * a write that stops part-way (a full disk, the file-size limit) would leave
 * the start of a line that the next write glues to another. The file is cut
 * back to the end of the last whole line written, so that every line in it
 * is whole.
 */
#ifndef DIAGMOND_LINE_WRITE_H
#define DIAGMOND_LINE_WRITE_H

#include <stdbool.h>
#include <stddef.h>

struct line_write {
	unsigned long lost;	/* lines (of the ones given) not in the file */
	int err;		/* why the write stopped (ENOSPC for a write of 0) */
	const char *cut_failed;	/* the call that could not cut a torn line back, or NULL */
	int cut_err;		/* and its errno */
};

/* Writes len bytes of whole lines (each ending with '\n') to fd, retrying
 * short writes. true when all are in the file; false with *w saying how many
 * lines were lost and why. */
bool line_write_all(int fd, const char *lines, size_t len, struct line_write *w);

#endif
