// A request's client, told from a zombie and from a later process that got
// its pid: neither takes the reply, which would otherwise be kept for it.
#include "request_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// A process started this many seconds after the request's time is not its
// sender (the two clocks' roundings apart).
constexpr long long kStartSlackS = 2;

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

// The system's boot time, seconds since the epoch; -1 when unknown.
long long boot_time()
{
	char text[8192];
	if (read_small("/proc/stat", text, sizeof text) < 0)
		return -1;
	const char *at = strstr(text, "\nbtime ");
	return at != nullptr ? strtoll(at + 7, nullptr, 10) : -1;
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
	long ticks = sysconf(_SC_CLK_TCK);
	long long boot = boot_time();
	if (at == nullptr || ticks <= 0 || boot < 0)
		return 1;
	long long started = boot + strtoll(at, nullptr, 10) / ticks;
	return started <= id->sent + kStartSlackS;
}
