// The launcher's session with the agent and the test kernel: make sure the
// agent runs (starting it when it is down), open the command channel, and
// issue the kernel commands of a launch. Each command is one text through
// kiv_cmd; each operation judges the reply by a fixed rule.
#ifndef TOLVAR_KIVK_SESSION_H
#define TOLVAR_KIVK_SESSION_H

#include <stddef.h>
#include <sys/types.h>

enum {
	KIVK_CMD_SIZE = 120	/* a command holds at most 119 characters */
};

// The text of the command being sent.
extern char cmd[KIVK_CMD_SIZE];
// The latest reply; the status reply stays allocated for the caller.
extern char *reply;

int check_agent(void);			// 0 the agent runs, -1 it does not, -2 the pid file cannot be read
// A stale pid file stays for the agent that is started: its later lines say
// what the killed agent left (its run's test groups, its queues), and the new
// agent cleans that up before it replaces the file.
int check_stale_pidfile(void);	// 0 none, or one the agent may take over; -1 refused (said why)
// 0 a new pid file appeared, or, when hwlaunch failed, one that names an agent
// another launch started at the same moment; -1 not
int invoke_agent(const char *host);
int connect_kivk(const char *host);	// login_kivk's result; ends the process on failure
int login_kivk(const char *host, pid_t pid);
int logout_kivk(const char *host, pid_t pid);
char *status_kivk(void);		// the reply, or NULL when not sent
void tell_busy(const char *status);	// names the run a busy status reply describes
int load_optfile(const char *file);	// 1 loaded, 0 not
int load_script(const char *name);	// "script NAME": 1 loaded, 0 not
int started_run_id(char *id, size_t size);	// the id of the run just started: 1, or 0
int reset_kivk(void);			// 1 done, 0 not
int start_kivk(void);			// 1 started, 0 not

#endif
