/*
 * The command channel to the test kernel: text commands and text replies over
 * the agent's command queue (ftok project id 85 on the key file). A request is
 * a queue message of type 1, a reply one of type 2. A request carries a
 * request number after its text's zero and the agent copies it after the
 * reply's: a client takes only the reply to its own request.
 * A command longer than KIV_CMD_NUMBERED_LEN has no room for a number and
 * takes the first reply that has none.
 * One caller at a time in a process: the record and the queue id are
 * process-wide and no lock is taken.
 */
#ifndef KIV_CONTROL_CMD_H
#define KIV_CONTROL_CMD_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
	KIV_REQUEST_TYPE = 1,
	KIV_REPLY_TYPE = 2,
	KIV_CMD_TEXT_SIZE = 1032,	/* text bytes of every request sent */
	KIV_CMD_MAX_LEN = KIV_CMD_TEXT_SIZE - 1,
	/* a command up to this long carries its request number (of at most
	 * 40 bytes with its zero) */
	KIV_CMD_NUMBERED_LEN = KIV_CMD_TEXT_SIZE - 1 - 40,
	KIV_REPLY_TEXT_SIZE = 5118,	/* text bytes a receive takes at most */
	KIV_REPLY_WORK_SIZE = 4096,	/* a reply holds at most 4095 characters */
	KIV_REPLY_CLEARED = 100,	/* text bytes cleared before each receive */
	KIV_QUEUE_MODE = 0660
};

/* One queue record; requests and replies share it (the type word is the
 * system's long). */
struct kiv_msgrec {
	long mtype;
	char mtext[KIV_REPLY_TEXT_SIZE];
};

/* The command queue's id, set by kiv_connect (-1 when opening failed). */
extern int msgqidd;
/* The record of the kiv_cmd call in progress. */
extern struct kiv_msgrec *msgp;

/* Opens the agent's command queue: 0 when open, -2 when not. */
int kiv_connect(void);

/*
 * Sends one command and waits for its reply, both within the reply time-out
 * (reply_timeout.h). The reply is waited for blocked, not by polling
 * (bounded_receive.h says what of the program's signals and timers that
 * borrows for the wait, and how it is given back). Returns a newly allocated reply that the caller frees,
 * or NULL, with the reason on standard error, when the command is longer than
 * KIV_CMD_MAX_LEN characters, the request was not sent, no reply came in
 * time ("kiv_cmd: no reply to "CMD" within S s"), the queue went, or the reply
 * is longer than 4095 characters. Replies to other requests are left for
 * their client (when it lives) or discarded.
 */
char *kiv_cmd(const char *command);

#ifdef __cplusplus
}
#endif

#endif
