/*
 * The folder of the runs' results streams, RUNID.jsonl each: the agent's
 * own, a folder (not a link) of the agent's user that only it can write, so
 * that nobody else may put or swap files in it; made when it is missing,
 * and given mode 0755 so that readers need no queue access.
 */
#ifndef DIAGMOND_RESULTS_FOLDER_H
#define DIAGMOND_RESULTS_FOLDER_H

#include <stdbool.h>
#include <stddef.h>

#define RESULTS_STREAM_SUFFIX ".jsonl"

/* Makes the folder at path when it is missing and opens it. The descriptor,
 * or -1 with the reason in err. */
int results_folder_open(const char *path, char *err, size_t errlen);

/* At a run's start: the folder is found by its path again, as kivcmd finds
 * it, so that a folder moved away and made again, or one mounted over it,
 * gets the run's stream; *dir_fd becomes the one there now, and the log
 * says so when it is another. False, with the reason in err, when the one
 * there now cannot be used; *dir_fd is then the one before. */
bool results_folder_refind(const char *path, int *dir_fd, char *err, size_t errlen);

#endif
