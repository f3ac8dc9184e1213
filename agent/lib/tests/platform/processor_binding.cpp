// Processor binding and configuration.
#include <sched.h>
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
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof mask, &mask) != 0)
		return -1;
	if (CPU_COUNT(&mask) != 1)
		return -1;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &mask))
			return cpu;
	return -1;
}
