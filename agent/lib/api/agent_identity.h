/*
 * Which process is the agent. A pid file names the agent only when its first
 * line is the pid of a live process that is not a zombie, whose real user id
 * is 0, and whose executable is the same file (device and inode) as the
 * agent's program that the caller names (the diagmond beside the caller's
 * own program). Anything else is a stale pid file: the agent is down.
 */
#ifndef KIV_AGENT_IDENTITY_H
#define KIV_AGENT_IDENTITY_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kiv_agent_state {
	KIV_AGENT_RUNNING = 0,	/* the pid file names the agent */
	KIV_AGENT_NO_PIDFILE,	/* there is no pid file (ENOENT) */
	KIV_AGENT_STALE,	/* a pid file that does not name the agent */
	KIV_AGENT_PIDFILE_ERROR	/* the pid file could not be opened or read; errno kept */
};

/*
 * Reads pidfile and decides. *pid gets the pid the file holds (0 when it holds
 * none); with KIV_AGENT_STALE, why (up to whylen - 1 characters) says which
 * test failed. With KIV_AGENT_PIDFILE_ERROR errno tells the failure. The pid
 * file is opened without following a symbolic link and only as a regular
 * file, and never waited on.
 */
enum kiv_agent_state kiv_agent_check(const char *pidfile, const char *agent_exe, pid_t *pid,
				     char *why, size_t whylen);

/*
 * The file that a live process runs is agent_exe, that process has real user
 * id 0 and is not a zombie. False when any of it cannot be read.
 */
int kiv_is_agent_process(pid_t pid, const char *agent_exe, char *why, size_t whylen);

#ifdef __cplusplus
}
#endif

#endif
