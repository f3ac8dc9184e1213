/*
 * Builds the path of diagmond by cutting the last name off the target of /proc/self/exe, so
 * argv[0] and the working folder play no part.
 */
#include "agent_program.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" int kiv_agent_program(char *buf, size_t size)
{
	char self[PATH_MAX];
	ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
	if (got <= 0)
		return -1;
	self[got] = '\0';
	char *slash = strrchr(self, '/');
	if (slash == nullptr)
		return -1;
	*slash = '\0';
	int n = snprintf(buf, size, "%s/diagmond", self);
	return n < 0 || (size_t)n >= size ? -1 : 0;
}
