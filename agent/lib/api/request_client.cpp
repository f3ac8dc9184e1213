// A request's client, told from a zombie and from a later process that got
// its pid: neither takes the reply, which would otherwise be kept for it.
#include "request_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// A process started this many seconds after the request's time is not its
// sender. Wide: the request's time is the wall clock's, which may be set
// while the reply waits, and a pid comes round again only after many others.
constexpr long long kStartSlackS = 60;

// Reads a small /proc file whole into buf; its length, or -1.
ssize_t read_small(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t got = read(fd, buf, size - 1);
	close(fd);
	if (got < 0)
		return -1;
	buf[got] = '\0';
	return got;
}

// Seconds since the epoch at which a process that started `ticks` clock ticks
// after boot did so: now on the wall clock, less its age on the boot clock
// (which the process's start is counted on). -1 when unknown.
long long started_at(long long ticks)
{
	long per_second = sysconf(_SC_CLK_TCK);
	struct timespec wall, boot;
	if (per_second <= 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
		return -1;
	long long age = (long long)boot.tv_sec - ticks / per_second;
	return (long long)wall.tv_sec - age;
}

}  // namespace

extern "C" int kiv_request_client_alive(const struct kiv_request_id *id)
{
	if (id->pid <= 0 || (kill(id->pid, 0) == -1 && errno == ESRCH))
		return 0;
	char path[64], stat_text[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)id->pid);
	if (read_small(path, stat_text, sizeof stat_text) < 0)
		return 1;
	// "pid (name) state ..." with the name as the process set it: what
	// follows its last ')' is the state and then the numbered fields.
	const char *close_paren = strrchr(stat_text, ')');
	if (close_paren == nullptr || close_paren[1] != ' ')
		return 1;
	const char *fields = close_paren + 2;
	if (*fields == 'Z' || *fields == 'X')
		return 0;
	// The start time is field 22, in clock ticks after boot; the state is 3.
	const char *at = fields;
	for (int field = 3; field < 22 && at != nullptr; field++) {
		at = strchr(at, ' ');
		if (at != nullptr)
			at++;
	}
	long long started = at != nullptr ? started_at(strtoll(at, nullptr, 10)) : -1;
	return started < 0 || started <= id->sent + kStartSlackS;
}
