// The launcher's session with the agent and the test kernel: make sure the
// agent runs (starting it when it is down), open the command channel, and
// issue the kernel commands of a launch. Each command is one text through
// kiv_cmd; each operation judges the reply by a fixed rule.
#ifndef TOLVAR_KIVK_SESSION_H
#define TOLVAR_KIVK_SESSION_H

#include <sys/types.h>

enum {
	AGENT_START_CMD_SIZE = 512,
	KIVK_CMD_SIZE = 120	/* a command holds at most 119 characters */
};

// The command interpreter's command that brings the agent up: hwlaunch in the
// folder the launcher was started from, with "-x", in the background.
extern char agentStartCmd[AGENT_START_CMD_SIZE];
// The text of the command being sent.
extern char cmd[KIVK_CMD_SIZE];
// The latest reply; the status reply stays allocated for the caller.
extern char *reply;

// Forms agentStartCmd for the folder dir, quoted for the shell so that every
// character of it is taken literally. 0, or -1 when it does not fit.
int make_agent_start_cmd(const char *dir);

int check_agent(void);			// 0 the agent runs, -1 it does not
int invoke_agent(const char *host);	// 0 the pid file appeared, -1 not
int connect_kivk(const char *host);	// login_kivk's result; ends the process on failure
int login_kivk(const char *host, pid_t pid);
int logout_kivk(const char *host, pid_t pid);
char *status_kivk(void);		// the reply, or NULL when not sent
int load_optfile(const char *file);	// 1 loaded, 0 not
int reset_kivk(void);			// 1 done, 0 not
int start_kivk(void);			// 1 started, 0 not

#endif
