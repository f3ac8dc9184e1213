#include "request_loop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include "agent_log.h"
#include "agent_stop.h"
#include "control_cmd.h"
#include "kernel.h"
#include "reply_timeout.h"
#include "request_id.h"
#include "start_sequence.h"
#include "unnumbered_replies.h"
#include "watchdog.h"

namespace agent {

namespace {

// A request is received into more than its 1032 bytes, so that an oversized
// one is seen as such (and consumed whole, with MSG_NOERROR).
constexpr size_t kRequestReceiveMax = 2048;
constexpr long kFullQueuePauseNs = 20 * 1000000L;

struct request_rec {
	long mtype;
	char text[kRequestReceiveMax];
};

// A full queue is drained of what nobody takes; a reply that still finds no
// room within the longest reply time-out is dropped (its client gave up).
int send_reply(const struct kiv_msgrec *rep, size_t len)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += KIV_REPLY_TIMEOUT_MAX_S;
	for (;;) {
		if (msgsnd(command_queue, rep, len, IPC_NOWAIT) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return -1;
		if (command_queue_drain(command_queue, "full") > 0)
			continue;
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec >= until.tv_sec || stop_requested()) {
			errno = EAGAIN;
			return -1;
		}
		struct timespec pause = {0, kFullQueuePauseNs};
		nanosleep(&pause, nullptr);
	}
}


}  // namespace

// Answers requests until the command queue goes. 0 when it went because the
// agent stops, 1 when it failed.
int serve_requests()
{
	static struct request_rec req;
	static struct kiv_msgrec rep;
	for (;;) {
		ssize_t got = msgrcv(command_queue, &req, sizeof req.text, KIV_REQUEST_TYPE, MSG_NOERROR);
		if (got == -1) {
			if (errno == EINTR)
				continue;
			if (stop_requested())
				return 0;
			agent_log("msgrcv on the command queue: %s", strerror(errno));
			return 1;
		}
		const char *end = (const char *)memchr(req.text, '\0', (size_t)got);
		if ((size_t)got > KIV_CMD_TEXT_SIZE)
			snprintf(rep.mtext, KIV_REPLY_WORK_SIZE, "ERROR request too long");
		else if (end == nullptr)
			snprintf(rep.mtext, KIV_REPLY_WORK_SIZE, "ERROR request not terminated");
		else
			kernel_command(req.text, rep.mtext, KIV_REPLY_WORK_SIZE);
		// The request's number follows its text's zero; the reply carries
		// it back after its own, so that only its client takes it.
		size_t reply_len = strlen(rep.mtext) + 1;
		size_t id_len = 0;
		if (end != nullptr && (size_t)got <= KIV_CMD_TEXT_SIZE) {
			size_t after = (size_t)(end + 1 - req.text);
			id_len = kiv_request_id_parse(end + 1, (size_t)got - after, nullptr);
			memcpy(rep.mtext + reply_len, end + 1, id_len);
			reply_len += id_len;
		}
		// Noted before it is on the queue, where a drain may find it.
		if (id_len == 0)
			unnumbered_reply_sent();
		rep.mtype = KIV_REPLY_TYPE;
		if (send_reply(&rep, reply_len) == -1) {
			if (stop_requested())
				return 0;
			agent_log("reply not sent: msgsnd on the command queue: %s", strerror(errno));
		}
		kernel_after_reply();
	}
}

}  // namespace agent
