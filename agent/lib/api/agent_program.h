/*
 * The agent's program as a suite tool sees it: the diagmond in the tool's own
 * folder (the folder of /proc/self/exe), the only program whose process may
 * be the agent (agent_identity.h).
 */
#ifndef KIV_AGENT_PROGRAM_H
#define KIV_AGENT_PROGRAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the path into buf; 0, or -1 when it cannot be found or does not fit. */
int kiv_agent_program(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
