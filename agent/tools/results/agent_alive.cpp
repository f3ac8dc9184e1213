#include "agent_alive.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kPidLineMax = 19;
// The pid line and the records: the agent writes at most 1 KiB of them.
constexpr size_t kRecordsMax = 2048;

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
	if (errno != 0 || end == line || pid <= 0 || pid > INT_MAX)
		return false;
	return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

bool agent_not_running(const char *pidfile, const char *run_id)
{
	int fd = open(pidfile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd == -1)
		return false;
	char text[kRecordsMax + 1];
	ssize_t got = read(fd, text, kRecordsMax);
	close(fd);
	if (got <= 0)
		return false;
	text[got] = '\0';
	bool records = false;
	size_t id_len = strlen(run_id);
	for (char *line = strchr(text, '\n'); line != nullptr && line[1] != '\0'; line = strchr(line + 1, '\n')) {
		const char *at = line + 1;
		if (strncmp(at, "boot ", 5) == 0)
			records = true;
		if (strncmp(at, "run ", 4) == 0 && strncmp(at + 4, run_id, id_len) == 0 && at[4 + id_len] == '\n')
			return false;
	}
	return records;
}
