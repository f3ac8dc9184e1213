// System V queues that a test creates on its own key file and removes at the
// end: a stand-in for the agent's report queue or command queue.
#ifndef TEST_REPORT_QUEUE_H
#define TEST_REPORT_QUEUE_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ts {

struct QueueMessage {
	long type = 0;
	std::string text;	// exactly the bytes of the message
};

class OwnedQueue {
public:
	// Creates the queue keyed on keyfile with project id proj (mode 0660);
	// a queue of this user's left under that key before is removed first.
	OwnedQueue(const std::string &keyfile, int proj);
	~OwnedQueue();
	OwnedQueue(const OwnedQueue &) = delete;
	OwnedQueue &operator=(const OwnedQueue &) = delete;

	int id() const { return id_; }
	// The first message (of `type`, 0 for any) within timeout.
	std::optional<QueueMessage> receive(std::chrono::milliseconds timeout, long type = 0);
	// Every message now on the queue, in order.
	std::vector<QueueMessage> drain();
	// Messages on the queue now.
	size_t count() const;
	void send(long type, const std::string &text);
	// Removes the queue now (later sends to it fail).
	void remove();

private:
	int id_ = -1;
};

// What a kernel puts after its reply's zero for the request whose exact
// bytes are given: the request's number (with its zero), or nothing.
std::string request_number(const std::string &request);

}  // namespace ts

#endif
