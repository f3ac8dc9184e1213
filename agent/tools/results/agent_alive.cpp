/*
 * Reads the number at the start of a pid file and probes that process with signal 0, which
 * delivers nothing.
 */
#include "agent_alive.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr size_t kPidLineMax = 19;

}  // namespace

bool agent_alive(const char *pidfile)
{
	int fd = open(pidfile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd == -1)
		return false;
	char line[kPidLineMax + 1];
	ssize_t got = read(fd, line, kPidLineMax);
	close(fd);
	if (got <= 0)
		return false;
	line[got] = '\0';
	char *end;
	errno = 0;
	long pid = strtol(line, &end, 10);
	// Zero and negative numbers must not reach kill, which takes them as process groups.
	if (errno != 0 || end == line || pid <= 0 || pid > INT_MAX)
		return false;
	return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}
