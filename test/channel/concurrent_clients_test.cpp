// Several clients waiting on the command queue at once: each takes its own
// reply promptly, whatever order the kernel answers them in. The replies of
// one wave come back to back, so that every client finds another's first.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <ostream>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "control_cmd.h"
#include "bounded_receive.h"
#include "reply_take.h"
#include "reply_timeout.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kClients = 5;
constexpr int kRounds = 30;
// A reply that sits on the queue waits for nothing but its client.
constexpr long long kPromptlyMs = 2000;
// A client that stalls gives up after this, so that every round ends.
constexpr const char *kClientTimeoutS = "3";

struct AnswerOrder {
	const char *name;
	// The order in which a wave's requests, as they came, are answered.
	std::vector<int> (*order)(int count);
};

void PrintTo(const AnswerOrder &o, std::ostream *os)
{
	*os << o.name;
}

std::vector<int> reversed(int count)
{
	std::vector<int> v;
	for (int i = count - 1; i >= 0; --i)
		v.push_back(i);
	return v;
}

std::vector<int> each_after_the_next(int count)
{
	std::vector<int> v;
	for (int i = 1; i <= count; ++i)
		v.push_back(i % count);
	return v;
}

long long monotonic_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

std::string command_of(int client, int round)
{
	return "status /c" + std::to_string(client) + "/r" + std::to_string(round);
}

class ConcurrentClients : public Channel, public ::testing::WithParamInterface<AnswerOrder> {};

TEST_P(ConcurrentClients, EachTakesItsOwnReplyPromptlyInEveryRound)
{
	// The kernel: in each round it takes one request of every client, then
	// answers them all in the chosen order.
	int waves_answered = 0;
	std::thread kernel([this, &waves_answered] {
		for (int round = 0; round < kRounds; ++round) {
			std::vector<std::string> wave;
			for (int i = 0; i < kClients; ++i) {
				auto got = queue.receive(kRequestArrives, KIV_REQUEST_TYPE);
				if (!got)
					return;
				wave.push_back(got->text);
			}
			for (int i : GetParam().order(kClients)) {
				const std::string &request = wave[(size_t)i];
				std::string bytes = "answer to " + std::string(request.c_str()) + '\0';
				queue.send(KIV_REPLY_TYPE, bytes + ts::request_number(request));
			}
			++waves_answered;
		}
	});

	// Each client prints, per round, how long its command took and
	// whether the reply was its own: "MS ok", "MS wrong" or "MS none".
	std::vector<ts::ProcessResult> results((size_t)kClients);
	std::vector<std::thread> clients;
	for (int c = 0; c < kClients; ++c)
		clients.emplace_back([this, c, &results] {
			results[(size_t)c] = ts::run_in_child(
				[this, c] {
					keyfile.export_to_environment();
					setenv(KIV_REPLY_TIMEOUT_ENV, kClientTimeoutS, 1);
					if (kiv_connect() != 0)
						_exit(99);
					for (int round = 0; round < kRounds; ++round) {
						std::string command = command_of(c, round);
						long long started = monotonic_ms();
						char *reply = kiv_cmd(command.c_str());
						long long took = monotonic_ms() - started;
						const char *verdict = reply == nullptr ? "none"
								      : "answer to " + command == reply ? "ok"
													 : "wrong";
						printf("%lld %s\n", took, verdict);
						free(reply);
					}
				},
				120s);
		});
	for (std::thread &t : clients)
		t.join();
	kernel.join();

	std::vector<bool> stalled((size_t)kRounds, false);
	long long longest_ms = 0;
	for (int c = 0; c < kClients; ++c) {
		const ts::ProcessResult &r = results[(size_t)c];
		ASSERT_TRUE(r.exited && r.exit_code == 0) << "client " << c << " timed out: " << r.timed_out;
		std::istringstream lines(r.out);
		for (int round = 0; round < kRounds; ++round) {
			long long took = -1;
			std::string verdict;
			ASSERT_TRUE(lines >> took >> verdict) << "client " << c << " round " << round << ":\n" << r.out;
			EXPECT_NE(verdict, "wrong") << "client " << c << " round " << round;
			if (verdict != "ok" || took > kPromptlyMs)
				stalled[(size_t)round] = true;
			longest_ms = std::max(longest_ms, took);
		}
	}
	int stalled_rounds = (int)std::count(stalled.begin(), stalled.end(), true);
	printf("%d clients, %d rounds: %d stalled, longest wait %lld ms\n", kClients, kRounds, stalled_rounds,
	       longest_ms);
	EXPECT_EQ(waves_answered, kRounds);
	EXPECT_EQ(stalled_rounds, 0) << "longest wait " << longest_ms << " ms";
	// Every reply was taken by its client: none is left behind.
	EXPECT_EQ(queue.count(), 0u);
}

TEST_F(Channel, OwnReplyBehindManyOfALiveClientsIsTakenAndTheirsAreAllLeft)
{
	// More of another client's replies than are held at once lie before
	// this request's: it is taken all the same, and every one of theirs
	// is left, once. This process sends them and, started before, counts
	// as their live client.
	constexpr int kOthers = 2 * KIV_REPLY_HELD_MAX + 1;
	std::vector<std::string> others;
	for (int i = 0; i < kOthers; ++i) {
		others.push_back("for another " + std::to_string(i) + '\0' + "#" + std::to_string(getpid()) + ":" +
				 std::to_string(i + 1) + ":" + std::to_string((long long)time(nullptr)) + '\0');
	}
	std::thread kernel([this, &others] {
		auto got = queue.receive(kRequestArrives, KIV_REQUEST_TYPE);
		if (!got)
			return;
		for (const std::string &other : others)
			queue.send(KIV_REPLY_TYPE, other);
		queue.send(KIV_REPLY_TYPE, "mine" + std::string(1, '\0') + ts::request_number(got->text));
	});
	ts::ProcessResult r = command_in_child("start");
	kernel.join();
	EXPECT_EQ(r.out, "[mine]");
	EXPECT_EQ(r.err, "");
	std::vector<ts::QueueMessage> left = queue.drain();
	std::vector<std::string> texts;
	for (const ts::QueueMessage &m : left)
		texts.push_back(m.text);
	std::sort(texts.begin(), texts.end());
	std::sort(others.begin(), others.end());
	EXPECT_EQ(texts, others);
}

TEST_F(Channel, AReplyLookedPastOnAFullQueueIsGivenBackOnceThereIsRoom)
{
	// A small queue: another live client's reply, then requests up to the
	// brim. While this client looks past that reply, a third one takes the
	// room it left with its request; the kernel reads requests again only a
	// little later. The reply must still be there for its client.
	struct msqid_ds ds;
	ASSERT_EQ(msgctl(queue.id(), IPC_STAT, &ds), 0);
	ds.msg_qbytes = 400;
	ASSERT_EQ(msgctl(queue.id(), IPC_SET, &ds), 0) << strerror(errno);
	pid_t client = fork();
	if (client == 0) {
		pause();
		_exit(0);
	}
	ASSERT_GT(client, 0);
	const std::string theirs = "for the other" + std::string(1, '\0') + "#" + std::to_string(client) + ":7:" +
				   std::to_string((long long)time(nullptr)) + '\0';
	queue.send(KIV_REPLY_TYPE, theirs);
	const std::string request(40, 'r');
	struct {
		long mtype;
		char text[64];
	} rec = {KIV_REQUEST_TYPE, {}};
	memcpy(rec.text, request.data(), request.size());
	while (msgsnd(queue.id(), &rec, request.size(), IPC_NOWAIT) == 0)
		;
	// The third client: its request goes in as soon as there is room.
	pid_t sender = fork();
	if (sender == 0) {
		while (msgsnd(queue.id(), &rec, request.size(), IPC_NOWAIT) != 0)
			usleep(20);
		_exit(0);
	}
	ASSERT_GT(sender, 0);
	// The kernel, 50 ms on: it reads the requests.
	std::thread kernel([this] {
		std::this_thread::sleep_for(50ms);
		while (queue.receive(200ms, KIV_REQUEST_TYPE))
			;
	});
	struct kiv_request_id mine = {getpid(), 1, (long long)time(nullptr)};
	static struct kiv_msgrec got;
	ssize_t taken = kiv_reply_take(queue.id(), &got, &mine, kiv_monotonic_ms() + 1000);
	int taken_errno = errno;
	kernel.join();
	int status;
	waitpid(sender, &status, 0);
	kill(client, SIGKILL);
	waitpid(client, &status, 0);
	EXPECT_EQ(taken, -1);
	EXPECT_EQ(taken_errno, EAGAIN) << strerror(taken_errno);
	std::vector<std::string> texts;
	for (const ts::QueueMessage &m : queue.drain())
		if (m.type == KIV_REPLY_TYPE)
			texts.push_back(m.text);
	EXPECT_EQ(texts, std::vector<std::string>{theirs});
}

INSTANTIATE_TEST_SUITE_P(Orders, ConcurrentClients,
			 ::testing::Values(AnswerOrder{"Reversed", reversed},
					   AnswerOrder{"EachAfterTheNext", each_after_the_next}),
			 [](const ::testing::TestParamInfo<AnswerOrder> &p) { return std::string(p.param.name); });

}  // namespace
