#include "control_cmd.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "api_fork.h"
#include "back_off.h"
#include "bounded_receive.h"
#include "ipc_trust.h"
#include "keyfile.h"
#include "reply_take.h"
#include "reply_timeout.h"
#include "request_id.h"

int msgqidd = -1;
struct kiv_msgrec *msgp = nullptr;

static_assert(KIV_CMD_NUMBERED_LEN == KIV_CMD_TEXT_SIZE - 1 - KIV_REQUEST_ID_SIZE,
	      "a numbered command leaves room for its request number");

namespace {

kiv_msgrec channel_record;
// The number of this process's last request; 0 until its first. The first
// one is drawn at random, so that a later process given this pid does not
// number its requests as this one did and take a reply left for them.
unsigned long request_seq;

constexpr unsigned long kSeqMax = 4294967295UL;

// Where this process's request numbers begin: 1 to kSeqMax.
unsigned long first_seq()
{
	uint32_t drawn = 0;
	if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) != (ssize_t)sizeof drawn) {
		// No random bytes yet (early boot): the clock's nanoseconds and
		// the pid still differ from one process to the next.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		drawn = (uint32_t)now.tv_nsec ^ ((uint32_t)getpid() << 12) ^ (uint32_t)now.tv_sec;
	}
	return drawn == 0 ? 1 : (unsigned long)drawn;
}

}  // namespace

void request_numbers_reset_in_child()
{
	// The child's first request draws a start of its own: two children
	// forked at one point would number alike, and a later one given an
	// earlier one's pid could take a reply left for it.
	request_seq = 0;
}

extern "C" int kiv_connect(void)
{
	key_t key = ftok(kiv_keyfile(), KIV_PROJ_COMMAND);
	if (key == (key_t)-1) {
		perror("ftok failed");
		fflush(stderr);
		return -2;
	}
	msgqidd = msgget(key, KIV_QUEUE_MODE);
	if (msgqidd == -1) {
		perror("msgget failed");
		fflush(stderr);
		return -2;
	}
	// Only the agent's queue: one that a local user made first under the
	// key would hand every command and reply to that user.
	char why[160];
	if (!kiv_queue_trusted(msgqidd, why, sizeof why)) {
		fprintf(stderr, "msgget failed: %s\n", why);
		fflush(stderr);
		msgqidd = -1;
		return -2;
	}
	return 0;
}

extern "C" char *kiv_cmd(const char *command)
{
	size_t command_len = strlen(command);
	if (command_len > KIV_CMD_MAX_LEN) {
		fprintf(stderr, "kiv_cmd: command of %zu characters refused (at most %d)\n",
			command_len, (int)KIV_CMD_MAX_LEN);
		return nullptr;
	}
	kiv_api_fork_handler_once();
	int timeout_s = kiv_reply_timeout_s();
	// The clock's milliseconds are cut, not rounded: one more keeps the
	// deadline from coming before the whole time-out has passed.
	long long deadline = kiv_monotonic_ms() + (long long)timeout_s * 1000 + 1;

	msgp = &channel_record;
	memset(msgp->mtext, 0, KIV_CMD_TEXT_SIZE);
	memcpy(msgp->mtext, command, command_len + 1);
	msgp->mtype = KIV_REQUEST_TYPE;
	struct kiv_request_id id;
	id.pid = getpid();
	if (request_seq == 0)
		request_seq = first_seq();
	else if (++request_seq > kSeqMax)
		request_seq = 1;
	id.seq = request_seq;
	id.sent = (long long)time(nullptr);
	// The number goes where the record has room for it.
	if (kiv_request_id_format(&id, msgp->mtext + command_len + 1, KIV_CMD_TEXT_SIZE - command_len - 1) == 0) {
		memset(msgp->mtext + command_len + 1, 0, KIV_CMD_TEXT_SIZE - command_len - 1);
		id.seq = 0;
	}

	// A full queue is waited on, but not without bound.
	int pause_us = 0;
	while (msgsnd(msgqidd, msgp, KIV_CMD_TEXT_SIZE, IPC_NOWAIT) == -1) {
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN) {
			perror("kiv_cmd: Can't XXXX send message");
			return nullptr;
		}
		if (kiv_monotonic_ms() >= deadline) {
			fprintf(stderr, "kiv_cmd: Can't XXXX send message: the command queue stayed full for %d s\n",
				timeout_s);
			return nullptr;
		}
		pause_us = kiv_back_off(pause_us);
	}

	// Only the reply that carries this request's number is taken: a late
	// reply to an earlier request, or an unnumbered one, is not this one's.
	ssize_t received = kiv_reply_take(msgqidd, msgp, &id, deadline);
	if (received < 0) {
		// A queue removed while the receive waits gives EIDRM, one
		// removed before it EINVAL: the same to the caller.
		int err = errno == EIDRM ? EINVAL : errno;
		if (err == EAGAIN)
			fprintf(stderr, "kiv_cmd: no reply to \"%s\" within %d s\n", command, timeout_s);
		else
			fprintf(stderr, "kiv_cmd: no reply to \"%s\": msgrcv: %s\n", command, strerror(err));
		return nullptr;
	}
	size_t limit = received > KIV_REPLY_CLEARED ? (size_t)received : (size_t)KIV_REPLY_CLEARED;
	size_t reply_len = strnlen(msgp->mtext, limit);
	if (reply_len >= KIV_REPLY_WORK_SIZE) {
		// A reply that fills the receiving area may have been cut there.
		fprintf(stderr, "kiv_cmd: reply of %zu characters%s refused (at most %d)\n", reply_len,
			reply_len >= KIV_REPLY_TEXT_SIZE ? " or more" : "", (int)KIV_REPLY_WORK_SIZE - 1);
		return nullptr;
	}

	char *reply = (char *)malloc(reply_len + 1);
	if (reply == nullptr) {
		perror("kiv_cmd: malloc");
		return nullptr;
	}
	memcpy(reply, msgp->mtext, reply_len);
	reply[reply_len] = '\0';
	return reply;
}
