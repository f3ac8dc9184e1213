// Online state of a processor, from the kernel's processor lists.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform.h"

namespace {

const char kOnlineList[] = "/sys/devices/system/cpu/online";
const char kPresentList[] = "/sys/devices/system/cpu/present";

// A list names at most a few thousand processors in ranges; anything longer
// is not a list the kernel wrote.
constexpr size_t kListMax = 4096;

// Reads a list file into buf as text. 0 on success, -1 on failure.
int read_list(const char *path, char *buf, size_t size)
{
	int list_fd = open(path, O_RDONLY | O_CLOEXEC);
	if (list_fd == -1)
		return -1;
	size_t got = 0;
	while (got < size - 1) {
		ssize_t n = read(list_fd, buf + got, size - 1 - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			close(list_fd);
			return -1;
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	close(list_fd);
	buf[got] = '\0';
	return 0;
}

// Reads one processor number at *p; -1 when there is none.
long read_id(const char **p)
{
	if (**p < '0' || **p > '9')
		return -1;
	char *end;
	errno = 0;
	long v = strtol(*p, &end, 10);
	if (errno != 0)
		return -1;
	*p = end;
	return v;
}

}  // namespace

extern "C" int platform_cpu_list_has(const char *list, int id)
{
	if (list == nullptr || id < 0)
		return 0;
	const char *p = list;
	while (*p != '\0' && *p != '\n') {
		long first = read_id(&p);
		if (first < 0)
			return 0;
		long last = first;
		if (*p == '-') {
			p++;
			last = read_id(&p);
			if (last < first)
				return 0;
		}
		if (id >= first && id <= last)
			return 1;
		if (*p == ',')
			p++;
		else if (*p != '\0' && *p != '\n')
			return 0;
	}
	return 0;
}

extern "C" enum platform_cpu_state platform_processor_state(int id)
{
	char list[kListMax];
	if (read_list(kOnlineList, list, sizeof list) != 0)
		return PLATFORM_CPU_ABSENT;
	if (platform_cpu_list_has(list, id))
		return PLATFORM_CPU_ONLINE;
	// Not online: a processor the kernel knows of is off line, any other
	// number names no processor.
	if (read_list(kPresentList, list, sizeof list) != 0)
		return PLATFORM_CPU_ABSENT;
	return platform_cpu_list_has(list, id) ? PLATFORM_CPU_OFFLINE : PLATFORM_CPU_ABSENT;
}
