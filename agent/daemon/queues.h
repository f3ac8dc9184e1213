/*
 * The agent's three queues, keyed with ftok on its pid file: commands (85),
 * reports ('A') and test messages ('K'). The agent makes each one itself
 * with IPC_EXCL, owned by root:root with mode 0660, and never takes over or
 * removes a queue it did not make: a key that such a queue holds gives the
 * agent a new pid file (a new inode, so new keys) instead.
 */
#ifndef DIAGMOND_QUEUES_H
#define DIAGMOND_QUEUES_H

#include <stddef.h>
#include <sys/types.h>

#include "agent_record.h"

extern const int agent_queue_projs[AGENT_QUEUES];

/* Makes one queue under key. Its id; -1 with errno EEXIST when an object the
 * agent did not make holds the key, or -1 with the reason in err. */
int queue_make(key_t key, char *err, size_t errlen);

/*
 * Makes the three queues keyed on keyfile and records them. 0 when made;
 * 1 when a key is held by a queue this agent did not make (named in err;
 * nothing made is left); -1 with the reason in err.
 */
int queues_make_all(const char *keyfile, int ids[AGENT_QUEUES], char *err, size_t errlen);

/* Removes the queues made (ids of -1 are skipped). */
void queues_remove(int ids[AGENT_QUEUES]);

#endif
