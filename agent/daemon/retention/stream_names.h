/*
 * Which files in the results folder the passes that remove streams by age and
 * by size may take: result streams (RUNID.jsonl, not hidden) other than the
 * running run's, each a regular file of the agent's user.
 */
#ifndef DIAGMOND_STREAM_NAMES_H
#define DIAGMOND_STREAM_NAMES_H

#include <dirent.h>
#include <stddef.h>
#include <sys/stat.h>

/*
 * True when name in the folder dirfd is such a stream (running_id "" : none
 * runs); *st then holds its status, looked at without following a link.
 */
bool results_removable_stream(int dirfd, const char *name, const char *running_id, struct stat *st);

/*
 * The start of a pass: a listing of the folder dirfd through a descriptor of
 * its own (dirfd stays the caller's, for the pass's look-ups and removals).
 * nullptr, with the failing call in failure, when it cannot be read.
 */
DIR *results_list_streams(int dirfd, char *failure, size_t failure_len);

#endif
