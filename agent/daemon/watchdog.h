/*
 * The agent's watchdog: a thread that looks once a second at what clients
 * need to reach the agent. A pid file that is gone or is no longer the one
 * the agent published makes the agent unreachable: the fault hook is called
 * (the agent then stops, so that the next launch starts a working one). A
 * command queue filling up with records that nobody will take (types other
 * than requests and replies, replies whose client is gone or gave up) has
 * them drained, and with more kept replies than leave room for requests
 * (kept_replies.h) has the oldest of those dropped; the log says how many
 * went, and of which clients. A log whose name no longer
 * leads to its file is reopened (agent_log_check_name).
 */
#ifndef DIAGMOND_WATCHDOG_H
#define DIAGMOND_WATCHDOG_H

#include <stddef.h>
#include <sys/stat.h>

/* Drops from the command queue what nobody will take, and the oldest kept
 * replies beyond their bounds; logs what went ("command queue OCCASION: ...").
 * The number dropped. */
long command_queue_drain(int queue, const char *occasion);

/* Starts the watchdog over the pid file at path (published: its identity)
 * and the command queue. 0, or -1 with the reason in err. */
int watchdog_start(const char *path, const struct stat *published, int command_queue,
		   void (*fault)(const char *what), char *err, size_t errlen);

/* Ends the watchdog. */
void watchdog_stop(void);

#endif
