// A fork that copies only the calling thread.
#include <unistd.h>

#include "platform.h"

extern "C" pid_t platform_fork1(void)
{
	// Every fork on Linux copies only the calling thread; the other threads
	// do not exist in the child.
	return fork();
}
