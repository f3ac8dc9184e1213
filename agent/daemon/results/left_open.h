/*
 * At the agent's start, the streams in the results folder that have no end:
 * the one of the run that a killed agent had going is ended as cut off; any
 * other lost its end to a failed write, and is ended as incomplete. One whose
 * end cannot be written yet owes it (owed_ends.h). Each is read only in
 * part, and at most LEFT_OPEN_MAX of them: the start is not held up by what
 * lies in the folder; the others are left for a later agent. Not
 * thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_LEFT_OPEN_H
#define DIAGMOND_LEFT_OPEN_H

#include "owed_ends.h"

enum { LEFT_OPEN_MAX = OWED_ENDS_MAX };

/* Ends every stream in the folder dir_fd that has no end; cut_off_run is
 * the run id of the run cut off ("" for none). */
void left_open_end_all(int dir_fd, const char *cut_off_run);

#endif
