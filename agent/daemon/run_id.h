/*
 * Run ids. Every run the kernel starts gets one: the UTC time of its start to
 * the microsecond, then the agent's pid, e.g. "20261223T210705.123456Z-4242".
 * Ids of one agent strictly increase; ids sort by time as text; two agents on
 * one host never make the same id. The id names the run in the agent's log,
 * in its status reply and in the name of the run's results file.
 */
#ifndef DIAGMOND_RUN_ID_H
#define DIAGMOND_RUN_ID_H

#include <stddef.h>

/* Room for an id and its terminating zero. */
#define RUN_ID_SIZE 48

/* Writes a new id into buf (at least RUN_ID_SIZE bytes). Thread-safe. */
void run_id_make(char *buf, size_t size);

/* Whether id, read from a file, may name a run and its results file: 1 to
 * RUN_ID_SIZE - 1 letters, digits, '.', '-' and '_', not starting with '.'
 * (as kivcmd takes a run id). */
bool run_id_valid(const char *id);

#endif
