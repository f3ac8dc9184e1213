#include "keyfile.h"

#include <stdlib.h>

extern "C" const char *kiv_keyfile(void)
{
	// secure_getenv: a set-user-id program must not let its caller pick the file
	// whose identity names the agent's queues.
	const char *path = secure_getenv(KIV_PIDFILE_ENV);
	if (path != nullptr && path[0] != '\0')
		return path;
	return KIV_PIDFILE_DEFAULT;
}
