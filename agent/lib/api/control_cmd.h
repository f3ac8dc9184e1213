/*
 * The command channel to the test kernel: text commands and text replies over
 * the agent's command queue (ftok project id 85 on the key file). A request is
 * a queue message of type 1, a reply one of type 2; nothing else ties a reply
 * to its request. One caller at a time: the record and the queue id are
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
	KIV_REPLY_TEXT_SIZE = 5118,	/* text bytes a receive takes at most */
	KIV_REPLY_WORK_SIZE = 4096,	/* a reply holds at most 4095 characters */
	KIV_REPLY_CLEARED = 100,	/* text bytes cleared before each receive */
	KIV_RECEIVE_TRIES = 10,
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
 * Sends one command and waits for the first type-2 message on the queue.
 * Returns a newly allocated reply that the caller frees, an allocated empty
 * text when all ten receives failed, or NULL when the request was not sent,
 * the command is longer than 1031 characters, or the reply is longer than
 * 4095 characters.
 */
char *kiv_cmd(const char *command);

#ifdef __cplusplus
}
#endif

#endif
