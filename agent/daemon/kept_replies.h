/*
 * Which of the replies that the command queue's drain found wanted stay on
 * the queue. A numbered one names its client, whom the drain has asked
 * already. A reply without a number names no client: it stays while replies
 * without a number were sent lately (unnumbered_replies.h), newest first.
 */
#ifndef DIAGMOND_KEPT_REPLIES_H
#define DIAGMOND_KEPT_REPLIES_H

#include <stddef.h>
#include <sys/types.h>

enum kept_verdict {
	KEPT_STAYS,
	KEPT_TOO_OLD		/* without a number, older than any client waits */
};

struct kept_reply {
	pid_t pid;		/* the client its number names; 0 when it has none */
	size_t bytes;		/* its text bytes on the queue */
	enum kept_verdict verdict;
};

/* Sets the verdict of each of n replies, given oldest first. */
void kept_replies_choose(struct kept_reply *replies, size_t n);

#endif
