/*
 * The work every floor program does the plain C way: reading a message text
 * file, opening a compiled catalogue, making the key of one of the agent's
 * queues. Each failure ends the program with status 1 and names the call.
 */
#ifndef FLOOR_COMMON_H
#define FLOOR_COMMON_H

#include <nl_types.h>
#include <sys/types.h>

/* Reads the "NUMBER text" lines of a message text file into a small table
 * that lives until the program ends; returns how many entries it holds. */
int floor_read_msgfile(const char *path);

/* catopen of a catalogue named by its path. */
nl_catd floor_catopen(const char *path);

/* The queue keyed on the pid file with proj, opened with flags | 0660. */
int floor_queue(const char *pidfile, int proj, int flags);

/* The pid file named by DIAGMOND_PIDFILE. */
const char *floor_pidfile(void);

#endif
