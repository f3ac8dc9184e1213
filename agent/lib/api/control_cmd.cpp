#include "control_cmd.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "ipc_trust.h"
#include "keyfile.h"

int msgqidd = -1;
struct kiv_msgrec *msgp = nullptr;

namespace {

kiv_msgrec channel_record;

constexpr unsigned kReceiveRetryPauseSeconds = 1;

}  // namespace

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

	msgp = &channel_record;
	memset(msgp->mtext, 0, KIV_CMD_TEXT_SIZE);
	memcpy(msgp->mtext, command, command_len + 1);
	msgp->mtype = KIV_REQUEST_TYPE;

	if (msgsnd(msgqidd, msgp, KIV_CMD_TEXT_SIZE, 0) == -1) {
		perror("kiv_cmd: Can't XXXX send message");
		return nullptr;
	}

	// A reply shorter than the cleared bytes needs no terminator of its own.
	ssize_t received = -1;
	for (int tries = 0; tries < KIV_RECEIVE_TRIES && received < 0; tries++) {
		memset(msgp->mtext, 0, KIV_REPLY_CLEARED);
		received = msgrcv(msgqidd, msgp, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, MSG_NOERROR);
		if (received < 0)
			sleep(kReceiveRetryPauseSeconds);
	}
	// After ten failed receives the cleared text stands: an empty reply.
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
