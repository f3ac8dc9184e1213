#include "kept_replies.h"

#include <stdarg.h>
#include <stdio.h>

#include "unnumbered_replies.h"

namespace {

// Pids named in the line that says what went; the rest are counted.
constexpr size_t kNamedPidsMax = 8;

// Whether reply b's request came after reply a's (both of one client): by
// the time its number carries, then its sequence; the same number, by their
// order on the queue.
bool later_request(const struct kept_reply *replies, size_t a, size_t b)
{
	const struct kept_reply &x = replies[a], &y = replies[b];
	if (x.sent != y.sent)
		return y.sent > x.sent;
	if (x.seq != y.seq)
		return y.seq > x.seq;
	return b > a;
}

// Replies of the client of reply `at` whose requests came after its own.
size_t later_of_client(const struct kept_reply *replies, size_t n, size_t at)
{
	size_t later = 0;
	for (size_t i = 0; i < n; i++)
		later += i != at && replies[i].pid == replies[at].pid && later_request(replies, at, i);
	return later;
}

// Whether the dropped replies before `at` already name pid.
bool named_before(const struct kept_reply *replies, size_t at, pid_t pid)
{
	for (size_t i = 0; i < at; i++)
		if (replies[i].verdict == KEPT_OVER_BOUND && replies[i].pid == pid)
			return true;
	return false;
}

// Appends to out at *used; a text cut at the end of out stays terminated.
void append(char *out, size_t outlen, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

void append(char *out, size_t outlen, size_t *used, const char *fmt, ...)
{
	if (*used >= outlen)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(out + *used, outlen - *used, fmt, ap);
	va_end(ap);
	if (n > 0)
		*used = *used + (size_t)n < outlen ? *used + (size_t)n : outlen;
}

}  // namespace

void kept_replies_choose(struct kept_reply *replies, size_t n, unsigned long queue_room)
{
	unsigned long room = queue_room / 100 * KEPT_ROOM_PERCENT + queue_room % 100 * KEPT_ROOM_PERCENT / 100;
	size_t unnumbered_left = unnumbered_replies_recent();
	unsigned long kept_bytes = 0;
	size_t kept = 0;
	// Newest first: what is over a bound is the oldest.
	for (size_t i = n; i-- > 0;) {
		struct kept_reply *r = &replies[i];
		r->verdict = KEPT_STAYS;
		if (r->pid == 0) {
			if (unnumbered_left == 0) {
				r->verdict = KEPT_TOO_OLD;
				continue;
			}
			unnumbered_left--;
		} else if (later_of_client(replies, n, i) >= KEPT_PER_CLIENT) {
			r->verdict = KEPT_OVER_BOUND;
			continue;
		}
		if (kept > 0 && (r->bytes > room || kept_bytes > room - r->bytes)) {
			r->verdict = KEPT_OVER_BOUND;
			continue;
		}
		kept++;
		kept_bytes += r->bytes;
	}
}

size_t kept_replies_describe(const struct kept_reply *replies, size_t n, char *out, size_t outlen)
{
	size_t used = 0, named = 0, unnamed = 0, dropped = 0;
	if (outlen > 0)
		out[0] = '\0';
	for (size_t i = 0; i < n; i++) {
		if (replies[i].verdict != KEPT_OVER_BOUND)
			continue;
		dropped++;
		pid_t pid = replies[i].pid;
		if (named_before(replies, i, pid))
			continue;
		if (named == kNamedPidsMax) {
			unnamed++;
			continue;
		}
		size_t of_pid = 0;
		for (size_t j = i; j < n; j++)
			of_pid += replies[j].verdict == KEPT_OVER_BOUND && replies[j].pid == pid;
		if (pid == 0)
			append(out, outlen, &used, "%sno number: %zu", named ? ", " : "", of_pid);
		else
			append(out, outlen, &used, "%spid %ld: %zu", named ? ", " : "", (long)pid, of_pid);
		named++;
	}
	if (unnamed > 0)
		append(out, outlen, &used, " and %zu more pid%s", unnamed, unnamed == 1 ? "" : "s");
	return dropped;
}
