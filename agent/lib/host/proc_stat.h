/*
 * What /proc/PID/stat says of a process: its state, parent, process group and
 * start time. The line is "pid (name) state ppid pgrp ... starttime ...", and
 * the name is whatever the process set (blanks and parentheses too), so the
 * fields are counted from the line's last ')'.
 */
#ifndef HOST_PROC_STAT_H
#define HOST_PROC_STAT_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct host_proc_stat {
	char state;			/* field 3: R, S, D, T, t, Z, X, ... */
	pid_t ppid;			/* field 4: the parent */
	pid_t pgrp;			/* field 5: the process group */
	unsigned long long start_ticks;	/* field 22: clock ticks after boot */
};

/*
 * Parses the text of a stat file (NUL-terminated); 0, or -1 when it is not
 * one: no ')' followed by a blank, a state that is not one letter, or a field
 * up to the start time that is not a decimal number ended by a blank.
 */
int host_proc_stat_parse(const char *text, struct host_proc_stat *st);

/*
 * Reads and parses /proc/PID/stat; 0, or -1 with errno (that of open or read,
 * EINVAL when the text does not parse).
 */
int host_proc_stat_read(pid_t pid, struct host_proc_stat *st);

#ifdef __cplusplus
}
#endif

#endif
