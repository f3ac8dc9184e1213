/*
 * What an agent does about the one before it that died without stopping:
 * from the records on the later lines of its pid file (agent_record.h), it
 * kills the test groups that still live, removes the recorded queues (only
 * when the boot, the key and a root creator all match, so that a queue that
 * is not the dead agent's is never touched), and logs that the run it had
 * going was cut off, naming it. Its newest run, when its stream is there,
 * stays the newest run that the records name.
 */
#ifndef DIAGMOND_RECOVERY_H
#define DIAGMOND_RECOVERY_H

#include <stddef.h>

/* Cleans up after the agent whose records are in the file at path (a pid file
 * or a temporary pid file that no live agent owns); nothing when there is no
 * such file or it holds no records. */
void recover_previous_agent(const char *path, const char *boot_id);

/* The run that the agent whose records are in the file at path had going
 * when it died, into run ("" when none or no such file). */
void recorded_run(const char *path, char *run, size_t size);

/* The newest run that the agent whose pid file is at path named ("last
 * RUNID"), into run, when the file is a regular one of the agent's user that
 * nobody else may write, holds records, names a valid run id, and that run's
 * stream is a regular file of the agent's user in results_folder; "" else. */
void recorded_last_run(const char *path, const char *results_folder, char *run, size_t size);

#endif
