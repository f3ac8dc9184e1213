#include "keyfile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *fixed_path;

}  // namespace

extern "C" void kiv_set_keyfile(const char *path)
{
	fixed_path = path;
}

extern "C" const char *kiv_keyfile(void)
{
	if (fixed_path != nullptr)
		return fixed_path;
	// secure_getenv: a set-user-id program must not let its caller pick the file
	// whose identity names the agent's queues.
	const char *path = secure_getenv(KIV_PIDFILE_ENV);
	if (path != nullptr && path[0] != '\0')
		return path;
	return KIV_PIDFILE_DEFAULT;
}

extern "C" int kiv_keyfile_beside(const char *name, char *buf, size_t size)
{
	const char *pidfile = kiv_keyfile();
	const char *slash = strrchr(pidfile, '/');
	int folder_len = slash == nullptr ? 0 : (int)(slash - pidfile) + 1;
	int n = snprintf(buf, size, "%.*s%s", folder_len, pidfile, name);
	return n < 0 || (size_t)n >= size ? -1 : 0;
}
