/*
 * What the agent records on the later lines of its pid file, for the agent
 * that comes after it when it dies without stopping (killed, say): the boot
 * it runs in, its queues, its newest run, the run that goes and the process
 * groups of its running tests (kivcmd reads them too). Line 1 (the pid)
 * never changes; the later lines are rewritten in place after it, so a
 * reader of line 1 never sees it torn.
 *
 *   boot BOOT-ID
 *   queue command|report|testmsg KEY ID     (KEY in hex)
 *   last RUNID                               (its newest run, kept after the run ends)
 *   run RUNID
 *   group PGID START                         (START: the leader's start time, clock ticks after boot)
 */
#ifndef DIAGMOND_AGENT_RECORD_H
#define DIAGMOND_AGENT_RECORD_H

#include <stddef.h>
#include <sys/types.h>

enum { AGENT_QUEUE_COMMAND, AGENT_QUEUE_REPORT, AGENT_QUEUE_TESTMSG, AGENT_QUEUES };
enum { BOOT_ID_SIZE = 40, RECORD_GROUPS_MAX = 8 };

/* The queues' names as the record and the log give them. */
extern const char *const agent_queue_names[AGENT_QUEUES];

/* This boot's id (/proc/sys/kernel/random/boot_id), "" when unknown. */
void boot_id_read(char *buf, size_t size);

/* The start time of process pid in clock ticks after boot, 0 when unknown. */
unsigned long long process_start_time(pid_t pid);

/* Records from now on into the pid file open on fd, whose first line is
 * first_line_len bytes long; writes the boot line. */
void record_open(int fd, size_t first_line_len, const char *boot_id);

void record_queue(int which, key_t key, int id);
void record_run(const char *run_id);	/* "" when no run goes */
/* The newest run, once its stream was made or failed to be: a reader that
 * finds no stream for it knows that the run has none. Kept for good. */
void record_last(const char *run_id);
void record_group(pid_t pgid);		/* a test's group that runs */
void record_group_gone(pid_t pgid);

/* The key and id last recorded for queue which. */
int recorded_queue(int which, key_t *key);

#endif
