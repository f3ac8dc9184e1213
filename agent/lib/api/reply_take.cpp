#include "reply_take.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "back_off.h"
#include "bounded_receive.h"
#include "request_client.h"

namespace {

enum { kOwn, kOtherClient, kStale };

// Another client's reply taken off the queue while the ones behind it are
// looked at: its bytes exactly as they came.
struct held_reply {
	kiv_msgrec rec;
	size_t len;
};

held_reply held[KIV_REPLY_HELD_MAX];

// Whose reply a received record is: this request's, one that another live
// client waits for (a reply without a number among them), or one that nobody
// will take (an earlier request of this process or of an earlier one under
// its pid, a client that is gone). A reply is this request's only when it carries its whole
// number, sequence and time alike.
// A request too long to carry a number (mine->seq 0) takes only a reply
// without one.
int reply_owner(const kiv_msgrec *rec, size_t len, const kiv_request_id *mine)
{
	size_t text_len = strnlen(rec->mtext, len);
	struct kiv_request_id id;
	// A reply without a number is a long command's, whose client may still
	// wait for it: it is left for that client (the agent ages such replies).
	if (text_len >= len || kiv_request_id_parse(rec->mtext + text_len + 1, len - text_len - 1, &id) == 0)
		return mine->seq == 0 ? kOwn : kOtherClient;
	if (id.pid == mine->pid)
		return id.seq == mine->seq && id.sent == mine->sent && mine->seq != 0 ? kOwn : kStale;
	return kiv_request_client_alive(&id) ? kOtherClient : kStale;
}

// The next reply on the queue, without waiting: -1 with ENOMSG when there is
// none.
ssize_t take_now(int queue, kiv_msgrec *rec)
{
	memset(rec->mtext, 0, KIV_REPLY_CLEARED);
	ssize_t got;
	do
		got = msgrcv(queue, rec, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, MSG_NOERROR | IPC_NOWAIT);
	while (got == -1 && errno == EINTR);
	return got;
}

// How long a reply being given back waits for room: the room it left may be
// taken by another client's request meanwhile, and the agent makes room again
// as it reads requests. Past it the reply is lost, as its client will find.
constexpr long long kPutBackWaitMs = 500;

// Leaves another client's reply on the queue for it, waiting a little for
// room on a full queue.
void put_back(int queue, const kiv_msgrec *rec, size_t len, long long deadline_ms)
{
	// Past the caller's own deadline, all the replies given back share one
	// more wait.
	long long until = kiv_monotonic_ms() + kPutBackWaitMs;
	if (until > deadline_ms + kPutBackWaitMs)
		until = deadline_ms + kPutBackWaitMs;
	int pause_us = 0;
	for (;;) {
		if (msgsnd(queue, rec, len, IPC_NOWAIT) == 0)
			return;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN || kiv_monotonic_ms() >= until)
			return;
		pause_us = kiv_back_off(pause_us);
	}
}

}  // namespace

extern "C" ssize_t kiv_reply_take(int queue, struct kiv_msgrec *rec, const struct kiv_request_id *mine,
				  long long deadline_ms)
{
	int pause_us = 0;
	for (;;) {
		// A reply shorter than the cleared bytes needs no terminator of its own.
		memset(rec->mtext, 0, KIV_REPLY_CLEARED);
		ssize_t got = kiv_receive_until(queue, rec, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, deadline_ms);
		if (got < 0)
			return -1;
		int holding = 0;
		int whose;
		for (;;) {
			whose = reply_owner(rec, (size_t)got, mine);
			if (whose == kOwn)
				break;
			if (whose == kOtherClient) {
				held[holding].rec.mtype = rec->mtype;
				memcpy(held[holding].rec.mtext, rec->mtext, (size_t)got);
				held[holding].len = (size_t)got;
				if (++holding == KIV_REPLY_HELD_MAX)
					break;
			}
			got = take_now(queue, rec);
			if (got < 0)
				break;
		}
		int receive_errno = errno;
		for (int i = 0; i < holding; ++i)
			put_back(queue, &held[i].rec, held[i].len, deadline_ms);
		if (whose == kOwn)
			return got;
		if (got < 0 && receive_errno != ENOMSG) {
			errno = receive_errno;
			return -1;
		}
		if (holding == 0)
			continue;
		// Only other clients' replies are there: their clients get a
		// moment to take them before they are looked past again.
		if (kiv_monotonic_ms() >= deadline_ms) {
			errno = EAGAIN;
			return -1;
		}
		pause_us = kiv_back_off(pause_us);
	}
}
