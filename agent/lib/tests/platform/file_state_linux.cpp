// The state of an open file.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform.h"

extern "C" int platform_fstat(int fd, struct stat *st)
{
	// Where the C library's struct stat is the kernel's own, the plain
	// system call fills it as it is.
#if defined(SYS_fstat) && (defined(__x86_64__) || defined(__aarch64__))
	return (int)syscall(SYS_fstat, fd, st);
#else
	return fstat(fd, st);
#endif
}
