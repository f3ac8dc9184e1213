/*
 * Replies the agent sent without a request number (to a command too long to
 * carry one, or to a request it could not read). Such a reply names no client
 * and no time, so the agent remembers when it sent the latest ones: a reply
 * without a number on the queue may still be waited for while no more of them
 * lie there than were sent within the longest wait of a client.
 */
#ifndef DIAGMOND_UNNUMBERED_REPLIES_H
#define DIAGMOND_UNNUMBERED_REPLIES_H

#include <stddef.h>

/* Notes that a reply without a number is about to be sent. */
void unnumbered_reply_sent(void);

/* How many replies without a number were sent within the longest time a
 * client waits for its reply (at most the latest UNNUMBERED_REMEMBERED). */
size_t unnumbered_replies_recent(void);

enum { UNNUMBERED_REMEMBERED = 256 };

#endif
