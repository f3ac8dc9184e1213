/*
 * Taking the reply to one request off the command queue, where every client's
 * replies have the one reply type and lie in the order they came. A reply is
 * this request's only when it carries its whole number (request_id.h).
 * Another live client's replies that lie before it are reached past: each is
 * held while the replies behind it are looked at, without waiting, and all are
 * put back (in the order they lay) as soon as the look is over, so that one
 * client never waits for another to take its reply first. Replies that nobody
 * will take (a client that is gone, an earlier request of this process, no
 * number) are dropped on the way.
 */
#ifndef KIV_REPLY_TAKE_H
#define KIV_REPLY_TAKE_H

#include <sys/types.h>

#include "control_cmd.h"
#include "request_id.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Another client's replies held at once while looking past them. */
enum { KIV_REPLY_HELD_MAX = 8 };

/*
 * Takes the reply to the request numbered *mine (seq 0: a request without a
 * number, which takes the first reply without one) into *rec, waiting for it
 * until deadline_ms (kiv_monotonic_ms). The first KIV_REPLY_CLEARED text bytes
 * are cleared before each receive. Returns the reply's text length as msgrcv
 * gives it; -1 with errno EAGAIN when the deadline passed first, or with the
 * receive's errno when it failed otherwise.
 */
ssize_t kiv_reply_take(int queue, struct kiv_msgrec *rec, const struct kiv_request_id *mine,
		       long long deadline_ms);

#ifdef __cplusplus
}
#endif

#endif
