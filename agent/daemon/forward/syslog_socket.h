/*
 * The forwarder's socket: one datagram socket connected to the syslog
 * daemon's unix socket, used by the forwarding thread alone and made anew
 * after a failure (the daemon may have made its socket again). Also the
 * deadlines on the monotonic clock that its waits take.
 */
#ifndef DIAGMOND_SYSLOG_SOCKET_H
#define DIAGMOND_SYSLOG_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

namespace forward {

/* The daemon's socket (set by forward_start) and its address. */
extern char socket_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
extern struct sockaddr_un addr;
extern socklen_t addr_len;
extern int sock;		/* connected to the daemon's socket; the thread's alone */
extern const char *failed_call;	/* what connect_socket or send_batch tried last */

/* ms from now, on the monotonic clock. */
struct timespec deadline_in(long ms);

/* Whether the monotonic clock is at or past t. */
bool past(const struct timespec *t);

/* Connects the socket when it is not. 0, or the errno of the failure. */
int connect_socket();

/* Sends the n messages of msgs in as few calls as the socket allows, waiting
 * at most wait_ms while the daemon's socket is full. *sent says how many
 * went; 0 all sent; EAGAIN still full; EMSGSIZE the next one is never taken;
 * any other errno: the socket cannot take them. */
int send_batch(struct mmsghdr *msgs, unsigned n, long wait_ms, unsigned *sent);

}  // namespace forward

#endif
