/*
 * Wraps one System V message queue whose kernel id lives in id_, from creation on an ftok key
 * until remove() or the destructor deletes it. Reading goes through receive(), which polls without
 * blocking, and drain() repeats it with no wait. A separate parser cuts the number out of a
 * request's bytes.
 */
#include "report_queue.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ts {

namespace {

struct Buffer {
	long mtype;
	char mtext[8192];
};

}  // namespace

OwnedQueue::OwnedQueue(const std::string &keyfile, int proj)
{
	key_t key = ftok(keyfile.c_str(), proj);
	if (key == (key_t)-1)
		throw std::runtime_error("ftok " + keyfile + ": " + strerror(errno));
	// One left under the key by an earlier run of this user's tests goes;
	// another user's stays (and the creation below fails).
	int stale = msgget(key, 0);
	struct msqid_ds ds;
	if (stale >= 0 && msgctl(stale, IPC_STAT, &ds) == 0 && ds.msg_perm.cuid == geteuid())
		msgctl(stale, IPC_RMID, nullptr);
	id_ = msgget(key, IPC_CREAT | IPC_EXCL | 0660);
	if (id_ < 0)
		throw std::runtime_error(std::string("msgget: ") + strerror(errno));
}

OwnedQueue::~OwnedQueue()
{
	remove();
}

void OwnedQueue::remove()
{
	if (id_ >= 0)
		msgctl(id_, IPC_RMID, nullptr);
	// With -1 here, the destructor's own call after an explicit remove() does nothing.
	id_ = -1;
}

std::optional<QueueMessage> OwnedQueue::receive(std::chrono::milliseconds timeout, long type)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	static thread_local Buffer buf;
	for (;;) {
		// MSG_NOERROR cuts a message longer than 8192 bytes to fit instead of failing with E2BIG.
		ssize_t got = msgrcv(id_, &buf, sizeof buf.mtext, type, IPC_NOWAIT | MSG_NOERROR);
		if (got >= 0)
			return QueueMessage{buf.mtype, std::string(buf.mtext, (size_t)got)};
		if (errno != ENOMSG && errno != EINTR)
			return std::nullopt;
		// Tested after the attempt, so a zero timeout still tries once; drain() relies on this.
		if (std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

std::vector<QueueMessage> OwnedQueue::drain()
{
	std::vector<QueueMessage> all;
	while (auto m = receive(std::chrono::milliseconds(0)))
		all.push_back(*m);
	return all;
}

size_t OwnedQueue::count() const
{
	struct msqid_ds ds;
	if (msgctl(id_, IPC_STAT, &ds) != 0)
		return 0;
	return ds.msg_qnum;
}

void OwnedQueue::send(long type, const std::string &text)
{
	static thread_local Buffer buf;
	if (text.size() > sizeof buf.mtext)
		throw std::runtime_error("message too long for the test buffer");
	buf.mtype = type;
	memcpy(buf.mtext, text.data(), text.size());
	// With flags 0 this blocks while the queue is full; a type below 1 fails with EINVAL and
	// throws.
	if (msgsnd(id_, &buf, text.size(), 0) != 0)
		throw std::runtime_error(std::string("msgsnd: ") + strerror(errno));
}

std::string request_number(const std::string &request)
{
	size_t zero = request.find('\0');
	if (zero == std::string::npos || zero + 1 >= request.size() || request[zero + 1] != '#')
		return "";
	size_t end = request.find('\0', zero + 1);
	if (end == std::string::npos)
		return "";
	// The length takes in the closing zero: for "ab\0#12\0", zero is 2 and end is 6, giving the
	// four bytes "#12\0".
	return request.substr(zero + 1, end - zero);
}

}  // namespace ts
