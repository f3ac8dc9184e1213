#include "kept_replies.h"

#include "unnumbered_replies.h"

void kept_replies_choose(struct kept_reply *replies, size_t n)
{
	size_t unnumbered_left = unnumbered_replies_recent();
	// Newest first: what is too old is the oldest.
	for (size_t i = n; i-- > 0;) {
		struct kept_reply *r = &replies[i];
		r->verdict = KEPT_STAYS;
		if (r->pid != 0)
			continue;
		if (unnumbered_left == 0)
			r->verdict = KEPT_TOO_OLD;
		else
			unnumbered_left--;
	}
}
