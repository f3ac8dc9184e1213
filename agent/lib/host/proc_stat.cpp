#include "proc_stat.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kProcPathSize = 48;
// The fields up to the start time take at most 21 numbers of 20 digits and
// a name of 64 bytes (a kernel thread's); the rest of the line is not needed.
constexpr size_t kStatTextSize = 1024;
// The start time is field 22; fields are numbered from the pid's 1.
constexpr int kStartTimeField = 22;

// The decimal number at *at (after a '-' when may_be_negative; the sign is
// not kept), ended by a blank or a line break; moves *at past that end. False
// when there is none.
bool take_number(const char **at, bool may_be_negative, unsigned long long *value)
{
	const char *p = *at;
	if (may_be_negative && *p == '-')
		p++;
	if (!isdigit((unsigned char)*p))
		return false;
	char *end;
	errno = 0;
	*value = strtoull(p, &end, 10);
	if (errno != 0 || (*end != ' ' && *end != '\n'))
		return false;
	*at = end + 1;
	return true;
}

bool take_pid(const char **at, pid_t *pid)
{
	unsigned long long value;
	if (!take_number(at, false, &value) || value > INT_MAX)
		return false;
	*pid = (pid_t)value;
	return true;
}

}  // namespace

extern "C" int host_proc_stat_parse(const char *text, struct host_proc_stat *st)
{
	const char *close_paren = strrchr(text, ')');
	if (close_paren == nullptr || close_paren[1] != ' ')
		return -1;
	const char *at = close_paren + 2;
	if (!isalpha((unsigned char)at[0]) || at[1] != ' ')
		return -1;
	struct host_proc_stat got = {};
	got.state = at[0];
	at += 2;
	if (!take_pid(&at, &got.ppid) || !take_pid(&at, &got.pgrp))
		return -1;
	// Fields 6 to 21 (session, terminal, flags, counts, times, priority, nice,
	// threads, ...); the terminal's group and the priority may be negative.
	unsigned long long skipped;
	for (int field = 6; field < kStartTimeField; field++)
		if (!take_number(&at, true, &skipped))
			return -1;
	if (!take_number(&at, false, &got.start_ticks))
		return -1;
	*st = got;
	return 0;
}

extern "C" int host_proc_stat_read(pid_t pid, struct host_proc_stat *st)
{
	char path[kProcPathSize];
	snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	char text[kStatTextSize];
	// One read: the kernel makes the whole line at once.
	ssize_t got = read(fd, text, sizeof text - 1);
	int saved = errno;
	close(fd);
	if (got < 0) {
		errno = saved;
		return -1;
	}
	text[got] = '\0';
	if (host_proc_stat_parse(text, st) != 0) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}
