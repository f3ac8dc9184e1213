// Processor binding and configuration.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform.h"

extern "C" long platform_configured_processors(void)
{
	// The C library reads the count from the file system on every call, which
	// costs more than a report; the configuration does not change while a
	// test runs.
	static const long configured = sysconf(_SC_NPROCESSORS_CONF);
	return configured;
}

extern "C" int platform_bound_processor(void)
{
	// The system call says how many bytes of the mask it filled (one word
	// on most machines); only those are looked at, once.
	unsigned long mask[CPU_SETSIZE / (8 * sizeof(unsigned long))];
	long filled = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
	if (filled <= 0)
		return -1;
	int bound = -1;
	for (size_t word = 0; word < (size_t)filled / sizeof mask[0]; word++) {
		if (mask[word] == 0)
			continue;
		if (bound != -1 || (mask[word] & (mask[word] - 1)) != 0)
			return -1;	// more than one processor
		bound = (int)(word * 8 * sizeof mask[0]) + __builtin_ctzl(mask[word]);
	}
	return bound;
}
