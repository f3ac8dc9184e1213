/*
 * The agent's key file: the pid file of diagmond. Every System V queue of the
 * suite is keyed with ftok on this file and told apart by its project id, so a
 * queue is found only while the agent's current pid file exists.
 */
#ifndef KIV_KEYFILE_H
#define KIV_KEYFILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Built-in path of the agent's pid file. */
#define KIV_PIDFILE_DEFAULT "/var/opt/ORVWhwdiag/logs/diagmond.pid"

/*
 * Environment setting that moves the pid file, for a second agent on one host
 * and for tests. It is ignored in secure (set-user-id) execution.
 */
#define KIV_PIDFILE_ENV "DIAGMOND_PIDFILE"

/* ftok project ids of the agent's queues. */
enum {
	KIV_PROJ_COMMAND = 85,	/* 'U': the command queue, requests and replies */
	KIV_PROJ_REPORT = 'A',	/* the report queue, Report records */
	KIV_PROJ_TESTMSG = 'K'	/* the test message queue, messages by process id */
};

/*
 * The pid file's path: the setting when it is present and not empty, else the
 * built-in path. The text belongs to the environment or is a constant; it
 * stays valid while the environment is not changed.
 */
const char *kiv_keyfile(void);

/*
 * Fixes the pid file's path for this process, before and above the setting:
 * the set-user-id launcher names its own (the built-in one, or in its test
 * build one beside its program) and hands it on to the programs it starts.
 * The text must stay valid for the life of the process.
 */
void kiv_set_keyfile(const char *path);

/*
 * The path of the file `name` in the pid file's folder (the agent's lock, the
 * kernel session file), into buf of size bytes; -1 when it does not fit.
 */
int kiv_keyfile_beside(const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
