/*
 * Builds the path of diagmond from the folder that host_self_exe reports.
 */
#include "agent_program.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "self_exe.h"

extern "C" int kiv_agent_program(char *buf, size_t size)
{
	char folder[PATH_MAX];
	char err[PATH_MAX + 64];
	if (host_self_exe(nullptr, 0, folder, sizeof folder, err, sizeof err) != 0)
		return -1;
	// For the root folder the result is /diagmond, not //diagmond.
	int n = snprintf(buf, size, "%s/diagmond", strcmp(folder, "/") == 0 ? "" : folder);
	return n < 0 || (size_t)n >= size ? -1 : 0;
}
