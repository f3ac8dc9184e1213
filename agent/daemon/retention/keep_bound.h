/*
 * The results_keep_mb in effect: the setting, or without one the default for
 * the file system that holds the results folder (size_bound.h). The folder
 * is found by its path again at each run's start and may lie on another file
 * system by then: the default is worked out again for that one, and the log
 * says the bound then in effect, as it does at the start. A setting stays as
 * set. Not thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_KEEP_BOUND_H
#define DIAGMOND_KEEP_BOUND_H

/* At the agent's start: setting is the MiB set (0: no bound), or
 * CONFIG_KEEP_MB_UNSET for the default of folder. Says the bound in the log. */
void keep_bound_start(long setting, const char *folder);

/* The bound in MiB (0: none) for a pass over folder now. */
unsigned long keep_bound_now(const char *folder);

#endif
