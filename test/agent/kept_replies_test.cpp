// Replies the agent keeps on its command queue for clients that have not
// taken them yet: one without a request number outlives a drain of junk.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "control_cmd.h"
#include "diagmond_helpers.h"
#include "request_id.h"
#include "test_support.h"

namespace agent_test {
namespace {

struct queue_rec {
	long mtype;
	char text[KIV_REPLY_TEXT_SIZE];
};

unsigned long queue_room(int id)
{
	struct msqid_ds ds;
	return msgctl(id, IPC_STAT, &ds) == 0 ? (unsigned long)ds.msg_qbytes : 0;
}

// Every record of type on the queue, taken off in order.
std::vector<std::pair<std::string, ssize_t>> take_all(int id, long type)
{
	std::vector<std::pair<std::string, ssize_t>> taken;
	static queue_rec rec;
	ssize_t got;
	while ((got = msgrcv(id, &rec, sizeof rec.text, type, IPC_NOWAIT | MSG_NOERROR)) >= 0)
		taken.emplace_back(std::string(rec.text, (size_t)got), got);
	return taken;
}

// A command too long to carry a number gets a reply without one. The queue
// fills with records nobody takes and is drained while the reply waits: the
// junk goes, the reply stays for its client.
TEST(KeptReplies, AnUnnumberedReplyOutlivesADrainOfJunk)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	int q = agent.command_queue();
	unsigned long room = queue_room(q);
	ASSERT_GT(room, 0u);
	// Stopped, the agent neither answers nor drains until all is in place.
	ASSERT_EQ(kill(agent.pid(), SIGSTOP), 0);
	struct {
		long mtype;
		char text[1000];
	} junk = {3, {}};
	// Past the share of the room at which the queue is drained, short of full.
	int junk_count = (int)(room * 3 / 4 / sizeof junk.text);
	for (int i = 0; i < junk_count; i++)
		ASSERT_EQ(msgsnd(q, &junk, sizeof junk.text, IPC_NOWAIT), 0) << strerror(errno);
	std::string request(KIV_CMD_TEXT_SIZE, '\0');
	memcpy(&request[0], "status /", 8);
	agent.send_raw(request);
	ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);

	ASSERT_TRUE(suite.log_has("command queue was filling up: ")) << suite.log();
	// Drained: only the reply is left (or it is gone, when it was dropped).
	ASSERT_TRUE(ts::wait_until([&] { return queue_messages(q) <= 1; })) << suite.log();
	std::vector<std::pair<std::string, ssize_t>> left = take_all(q, KIV_REPLY_TYPE);
	ASSERT_EQ(left.size(), 1u) << suite.log();
	EXPECT_NE(left[0].first.find("idle"), std::string::npos) << left[0].first;
	EXPECT_TRUE(suite.log_has("command queue was filling up: " + std::to_string(junk_count) +
				  " records that nobody takes dropped"))
		<< suite.log();
	EXPECT_EQ(queue_messages(q), 0);
}

}  // namespace
}  // namespace agent_test
