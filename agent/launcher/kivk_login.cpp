// Login and logout mark the bounds of the launcher's session; the kernel sees
// only the commands, so neither exchanges anything with it.
#include "kivk_session.h"

int login_kivk(const char *host, pid_t pid)
{
	(void)host;
	(void)pid;
	return 1;
}

int logout_kivk(const char *host, pid_t pid)
{
	(void)host;
	(void)pid;
	return 1;
}
