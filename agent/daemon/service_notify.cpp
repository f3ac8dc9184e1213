/*
 * Stores the init system's socket address once, then sends each state as one datagram on a socket
 * opened just for it. While notify_len is zero, as with a missing or rejected name, nothing is
 * sent.
 */
#include "service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent_log.h"

namespace {

struct sockaddr_un notify_addr;
socklen_t notify_len;

}  // namespace

void service_notify_init(void)
{
	const char *name = secure_getenv("NOTIFY_SOCKET");
	size_t len = name != nullptr ? strlen(name) : 0;
	// A path, or an abstract name written with a leading '@'.
	if (len > 1 && len < sizeof notify_addr.sun_path && (name[0] == '/' || name[0] == '@')) {
		notify_addr.sun_family = AF_UNIX;
		memcpy(notify_addr.sun_path, name, len);
		if (name[0] == '@')
			notify_addr.sun_path[0] = '\0';
		// A path's length includes its terminating zero, but in an abstract name that byte would
		// count as part of the name: "/run/x" adds 7 to the offset, "@abc" adds 4.
		notify_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + (name[0] == '/'));
	}
	unsetenv("NOTIFY_SOCKET");
}

void service_notify(const char *state)
{
	if (notify_len == 0)
		return;
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		agent_log("init system not told %s: socket: %s", state, strerror(errno));
		return;
	}
	ssize_t done = sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&notify_addr, notify_len);
	if (done != (ssize_t)strlen(state))
		agent_log("init system not told %s: sendto: %s", state, done == -1 ? strerror(errno) : "cut");
	close(fd);
}
