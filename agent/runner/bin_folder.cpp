// runner_bin_folder: the suite's programs lie together, so a program finds
// the others (and the option and script folders beside them) from its own
// file, whatever the working folder or PATH.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runner.h"

extern "C" int runner_bin_folder(char *buf, size_t len, char *err, size_t errlen)
{
	char exe[PATH_MAX];
	ssize_t got = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (got == -1) {
		snprintf(err, errlen, "readlink /proc/self/exe: %s", strerror(errno));
		return -1;
	}
	exe[got] = '\0';
	char *slash = strrchr(exe, '/');
	if (slash == nullptr) {
		snprintf(err, errlen, "readlink /proc/self/exe: no folder in %s", exe);
		return -1;
	}
	*slash = '\0';
	if (snprintf(buf, len, "%s", exe[0] != '\0' ? exe : "/") >= (int)len) {
		snprintf(err, errlen, "program folder path too long: %s", exe);
		return -1;
	}
	return 0;
}
