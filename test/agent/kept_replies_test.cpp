// Replies the agent keeps on its command queue for clients that have not
// taken them yet: one without a request number outlives a drain of junk, and
// replies nobody reads are cut, oldest first, so that other clients' requests
// still find room.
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

// Replies whose clients live but never read them fill the command queue.
// The agent drops the oldest of them, says so once with the counts per pid,
// and another client's command gets through; the newest reply of each client
// stays.
struct Flood {
	const char *name;
	int clients;		// live processes the replies name
	size_t text_bytes;	// each reply's record
};

class UnreadReplies : public ::testing::TestWithParam<Flood> {};

TEST_P(UnreadReplies, AreCutOldestFirstAndOthersGetThrough)
{
	const Flood &c = GetParam();
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	int q = agent.command_queue();
	std::vector<std::unique_ptr<ts::BackgroundProcess>> sleepers;
	std::vector<pid_t> pids;
	if (c.clients == 1)
		pids.push_back(agent.pid());	// even the agent's own pid
	else
		for (int i = 0; i < c.clients; i++) {
			sleepers.push_back(std::make_unique<ts::BackgroundProcess>(std::vector<std::string>{"/bin/sleep", "120"}));
			pids.push_back(sleepers.back()->pid());
		}

	ASSERT_EQ(kill(agent.pid(), SIGSTOP), 0);
	static queue_rec rec;
	rec.mtype = KIV_REPLY_TYPE;
	long long now = (long long)time(nullptr);
	std::map<pid_t, int> sent_by;
	unsigned long seq = 0;
	for (;;) {
		memset(rec.text, 0, c.text_bytes);
		pid_t pid = pids[seq % pids.size()];
		int len = snprintf(rec.text, c.text_bytes, "idle: no run yet");
		struct kiv_request_id id = {pid, ++seq, now};
		ASSERT_GT(kiv_request_id_format(&id, rec.text + len + 1, c.text_bytes - (size_t)len - 1), 0u);
		if (msgsnd(q, &rec, c.text_bytes, IPC_NOWAIT) == -1) {
			ASSERT_EQ(errno, EAGAIN);
			break;
		}
		sent_by[pid]++;
	}
	unsigned long sent = seq - 1;
	ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);

	ts::ProgramOptions o;
	o.env = {suite.env(), "KIV_REPLY_TIMEOUT_S=10"};
	suite.install("kivcmd");
	ts::ProcessResult r = ts::run_program({suite.bin + "/kivcmd", "status", "/"}, o);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "idle: no run yet\n");

	// What stayed: the newest reply, and of each client its newest. kivcmd
	// looks past others' replies for its own and puts them back: one it held
	// while the agent drained comes back after the drain, so a client may
	// keep an older reply beside its newest.
	std::map<pid_t, std::vector<unsigned long>> kept_by;
	unsigned long kept = 0, newest_kept = 0;
	for (const auto &taken : take_all(q, KIV_REPLY_TYPE)) {
		const std::string &bytes = taken.first;
		struct kiv_request_id id;
		size_t text_len = strlen(bytes.c_str());
		ASSERT_GT(kiv_request_id_parse(bytes.c_str() + text_len + 1, bytes.size() - text_len - 1, &id), 0u);
		newest_kept = std::max(newest_kept, id.seq);
		kept_by[id.pid].push_back(id.seq);
		kept++;
	}
	ASSERT_GT(kept, 0u);
	EXPECT_LT(kept, sent);
	EXPECT_EQ(newest_kept, sent) << "the newest reply stays";
	for (auto &[pid, seqs] : kept_by) {
		unsigned long newest = 0;
		for (unsigned long s = sent; s >= 1 && newest == 0; s--)
			if (pids[(s - 1) % pids.size()] == pid)
				newest = s;
		EXPECT_EQ(*std::max_element(seqs.begin(), seqs.end()), newest) << "pid " << pid;
	}
	// One line says what went, with the count of each client.
	std::vector<std::string> lines = log_lines(suite);
	int at = line_with(lines, "kept replies dropped");
	ASSERT_NE(at, -1) << suite.log();
	EXPECT_EQ(line_with(lines, "kept replies dropped", at + 1), -1) << suite.log();
	std::smatch m;
	ASSERT_TRUE(std::regex_search(lines[(size_t)at], m, std::regex(": ([0-9]+) kept replies dropped, oldest "
								    "first, to keep room for requests \\(([^)]*)\\)$")))
		<< lines[(size_t)at];
	EXPECT_EQ(std::stoul(m[1].str()), sent - kept);
	// Each client that lost replies is named with its count, or counted
	// among the pids the line leaves unnamed.
	std::string named = m[2].str();
	size_t unnamed = 0;
	std::smatch more;
	if (std::regex_search(named, more, std::regex(" and ([0-9]+) more pids?$"))) {
		unnamed = std::stoul(more[1].str());
		named = named.substr(0, named.size() - more[0].str().size());
	}
	named = ", " + named + ",";
	size_t losing = 0, found = 0;
	for (const auto &[pid, n] : sent_by) {
		size_t dropped = (size_t)n - kept_by[pid].size();
		losing += dropped > 0;
		if (named.find(", pid " + std::to_string(pid) + ":") == std::string::npos)
			continue;
		found++;
		EXPECT_NE(named.find(", pid " + std::to_string(pid) + ": " + std::to_string(dropped) + ","), std::string::npos)
			<< named;
	}
	EXPECT_EQ(found + unnamed, losing) << named;
	for (auto &s : sleepers)
		s->stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadReplies,
			 ::testing::Values(Flood{"OneClient", 1, 100}, Flood{"ManyClients", 40, 400},
					   Flood{"ManyClientsSeveralEach", 8, 300}),
			 [](const ::testing::TestParamInfo<Flood> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace agent_test
