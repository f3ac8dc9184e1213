/*
 * Which of the replies that the command queue's drain found wanted stay on
 * the queue. A client waits for one reply at a time (its latest request's),
 * so of one client pid only its newest replies stay; and the replies kept
 * together leave room on the queue for other clients' requests. Beyond either
 * bound the oldest go first: one client that never reads its replies does not
 * shut out the others, and one that reads its reply a little late still gets
 * it. A reply without a number names no client: it stays while replies
 * without a number were sent lately (unnumbered_replies.h), newest first.
 */
#ifndef DIAGMOND_KEPT_REPLIES_H
#define DIAGMOND_KEPT_REPLIES_H

#include <stddef.h>
#include <sys/types.h>

enum kept_verdict {
	KEPT_STAYS,
	KEPT_TOO_OLD,		/* without a number, older than any client waits */
	KEPT_OVER_BOUND		/* dropped to keep room for others */
};

struct kept_reply {
	pid_t pid;		/* the client its number names; 0 when it has none */
	long long sent;		/* when its request was sent, from its number */
	unsigned long seq;	/* its request's sequence, from its number */
	size_t bytes;		/* its text bytes on the queue */
	enum kept_verdict verdict;
};

enum {
	KEPT_PER_CLIENT = 1,		/* replies kept for one client pid */
	KEPT_ROOM_PERCENT = 40		/* share of the queue's room kept replies may fill */
};

/* Sets the verdict of each of n replies, given in their order on the queue;
 * queue_room is the queue's room in bytes. Of one client, the newest is the
 * one of its latest request by the time and sequence its number carries, not
 * the last on the queue: another client that looked past replies puts them
 * back behind newer ones. The newest reply always stays. */
void kept_replies_choose(struct kept_reply *replies, size_t n, unsigned long queue_room);

/* Writes into out (always terminated) the pids of the replies dropped over a
 * bound and how many went of each ("pid 120: 3, no number: 1"), at most a few
 * pids and then how many more; the number of such replies. */
size_t kept_replies_describe(const struct kept_reply *replies, size_t n, char *out, size_t outlen);

#endif
