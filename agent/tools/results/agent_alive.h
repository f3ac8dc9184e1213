// Whether the agent named by a pid file is up, as a user who is not root can
// tell: the file's pid is a live process (one this user may not signal counts).
#ifndef KIV_AGENT_ALIVE_H
#define KIV_AGENT_ALIVE_H

bool agent_alive(const char *pidfile);

#endif
