#include "unnumbered_replies.h"

#include <pthread.h>
#include <time.h>

#include "reply_timeout.h"

namespace {

// When the latest replies without a number were sent, in seconds on the
// monotonic clock (the one a client's wait is measured on), oldest first
// from `next` on.
long long sent_s[UNNUMBERED_REMEMBERED];
size_t next;
size_t filled;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

long long monotonic_s()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long long)now.tv_sec;
}

}  // namespace

void unnumbered_reply_sent(void)
{
	long long now = monotonic_s();
	pthread_mutex_lock(&lock);
	sent_s[next] = now;
	next = (next + 1) % UNNUMBERED_REMEMBERED;
	if (filled < UNNUMBERED_REMEMBERED)
		filled++;
	pthread_mutex_unlock(&lock);
}

size_t unnumbered_replies_recent(void)
{
	// A client's time-out is whole seconds and its clock's are cut: one
	// more second keeps a reply until its client has surely given up.
	long long since = monotonic_s() - KIV_REPLY_TIMEOUT_MAX_S - 1;
	size_t recent = 0;
	pthread_mutex_lock(&lock);
	for (size_t i = 0; i < filled; i++)
		if (sent_s[(next + UNNUMBERED_REMEMBERED - 1 - i) % UNNUMBERED_REMEMBERED] >= since)
			recent++;
		else
			break;
	pthread_mutex_unlock(&lock);
	return recent;
}
