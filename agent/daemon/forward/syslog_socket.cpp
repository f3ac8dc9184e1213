#include "syslog_socket.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace forward {

namespace {

constexpr long kFullRetryMs = 1;

}  // namespace

char socket_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
struct sockaddr_un addr;
socklen_t addr_len;
int sock = -1;		// connected to the daemon's socket; the thread's alone
const char *failed_call = "";	// what connect_socket or send_batch tried last

struct timespec deadline_in(long ms)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	t.tv_sec += ms / 1000;
	t.tv_nsec += (ms % 1000) * 1000000L;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

bool past(const struct timespec *t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec);
}

// The socket connected to the daemon's, made anew after it failed (the
// daemon may have made its socket again). 0, or the errno of the failure.
int connect_socket()
{
	if (sock != -1)
		return 0;
	failed_call = "socket";
	sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock == -1)
		return errno;
	failed_call = "connect";
	if (connect(sock, (struct sockaddr *)&addr, addr_len) == -1) {
		int err = errno;
		close(sock);
		sock = -1;
		return err;
	}
	return 0;
}

// Sends the n messages of msgs in as few calls as the socket allows, waiting
// at most wait_ms while the daemon's socket is full. *sent says how many
// went; 0 all sent; EAGAIN still full; EMSGSIZE the next one is never taken;
// any other errno: the socket cannot take them.
int send_batch(struct mmsghdr *msgs, unsigned n, long wait_ms, unsigned *sent)
{
	*sent = 0;
	int err = connect_socket();
	if (err != 0)
		return err;
	struct timespec until = deadline_in(wait_ms);
	failed_call = "sendmmsg";
	while (*sent < n) {
		int done = sendmmsg(sock, msgs + *sent, n - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (done > 0) {
			*sent += (unsigned)done;
			continue;
		}
		if (done == -1 && errno == EINTR)
			continue;
		if (done == -1 && errno == EMSGSIZE)
			return EMSGSIZE;
		if (done == -1 && errno != EWOULDBLOCK && errno != ENOBUFS) {
			err = errno;
			close(sock);
			sock = -1;
			return err;
		}
		// Connected, the socket tells when the daemon's has room.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long left = (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
		if (left <= 0)
			return EAGAIN;
		struct pollfd pfd = {sock, POLLOUT, 0};
		if (poll(&pfd, 1, (int)(left < kFullRetryMs ? kFullRetryMs : left)) == -1 && errno != EINTR) {
			failed_call = "poll";
			return errno;
		}
	}
	return 0;
}

}  // namespace forward
