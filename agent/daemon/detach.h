/*
 * A detached start: the first process stays in the foreground until the
 * agent, in a new session, writes its word on a pipe: "OK" when it is ready,
 * else why its start-up failed (the first process prints it). The first
 * process ends with 0 when the agent is ready, 1 otherwise.
 */
#ifndef DIAGMOND_DETACH_H
#define DIAGMOND_DETACH_H

#include <stddef.h>

namespace agent {

/* In a detached agent: where start-up reports readiness or its failure; -1
 * in the foreground and once readiness is written. */
extern int ready_fd;

/* Writes len bytes of text to fd, as much as it takes. */
void write_all(int fd, const char *text, size_t len);

/* Leaves the foreground: returns in the agent's process only. */
void detach();

}  // namespace agent

#endif
