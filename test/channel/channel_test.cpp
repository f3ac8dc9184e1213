// The command channel: how kiv_connect finds the command queue and how
// kiv_cmd's request and reply records look on it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <ostream>
#include <vector>

#include "channel_fixture.h"
#include "control_cmd.h"
#include "reply_timeout.h"
#include "keyfile.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

TEST(ChannelConnect, FailuresNameTheCallAndGiveMinusTwo)
{
	ts::KeyFile keyfile;
	if (keyfile.key_in_use(KIV_PROJ_COMMAND))
		GTEST_SKIP() << "a queue of another test holds this key file's key";
	ts::ProcessResult no_queue = ts::run_in_child([&] {
		keyfile.export_to_environment();
		printf("%d %d", kiv_connect(), msgqidd);
	});
	EXPECT_EQ(no_queue.out, "-2 -1");
	EXPECT_EQ(no_queue.err, "msgget failed: No such file or directory\n");

	ts::ProcessResult no_file = ts::run_in_child([] {
		setenv(KIV_PIDFILE_ENV, "/nonexistent/diagmond.pid", 1);
		printf("%d", kiv_connect());
	});
	EXPECT_EQ(no_file.out, "-2");
	EXPECT_EQ(no_file.err, "ftok failed: No such file or directory\n");
}

TEST_F(Channel, RequestIsType1With1032TextBytesAndCarriesItsNumberAfterTheZero)
{
	std::string request;
	size_t size = 0;
	std::thread kernel = answer_with(std::string("ok") + '\0', &request, &size);
	ts::ProcessResult r = command_in_child("status /");
	kernel.join();
	EXPECT_EQ(r.out, "[ok]");
	EXPECT_EQ(size, 1032u);
	EXPECT_EQ(request.substr(0, 9), std::string("status /") + '\0');
	std::string number = ts::request_number(request);
	std::string head = "#" + std::to_string(r.pid) + ":";
	ASSERT_EQ(number.substr(0, head.size()), head);
	// The sequence, drawn for the process's first request, and the time.
	unsigned long long seq = 0;
	long long sent = 0;
	char rest = 0;
	ASSERT_EQ(sscanf(number.c_str() + head.size(), "%llu:%lld%c", &seq, &sent, &rest), 2) << number;
	EXPECT_GE(seq, 1u);
	EXPECT_LE(seq, 4294967295u);
	EXPECT_LE(std::llabs(sent - (long long)time(nullptr)), 60);
	EXPECT_EQ(request.find_first_not_of('\0', 9 + number.size()), std::string::npos);
}

TEST_F(Channel, ProcessesNumberTheirRequestsApart)
{
	// Each process draws where its numbers begin: a later process given
	// the pid of one whose command timed out does not number its first
	// request as that one did.
	std::vector<std::string> sequences;
	for (int i = 0; i < 3; i++) {
		std::string request;
		std::thread kernel = answer_with(std::string("ok") + '\0', &request);
		ts::ProcessResult r = command_in_child("status /");
		kernel.join();
		ASSERT_EQ(r.out, "[ok]");
		std::string number = ts::request_number(request);
		size_t first = number.find(':'), second = number.rfind(':');
		ASSERT_NE(first, second) << number;
		sequences.push_back(number.substr(first + 1, second - first - 1));
	}
	EXPECT_FALSE(sequences[0] == sequences[1] && sequences[1] == sequences[2]) << sequences[0];
}

TEST_F(Channel, AReplyLeftUnderThisPidByAnEarlierProcessIsNotTaken)
{
	// What an earlier process with this pid left: the reply to its first
	// request, numbered as a first request was, sent a while ago and now
	// and from later in its life.
	auto left_under_my_pid = [&] {
		std::string pid = std::to_string(getpid());
		long long now = (long long)time(nullptr);
		for (const std::string &number :
		     {"#" + pid + ":1:" + std::to_string(now - 100), "#" + pid + ":1:" + std::to_string(now),
		      "#" + pid + ":2:" + std::to_string(now)})
			queue.send(KIV_REPLY_TYPE, std::string("not yours") + '\0' + number + '\0');
	};
	std::thread kernel = answer_with(std::string("yours") + '\0');
	ts::ProcessResult r = command_in_child("status /", nullptr, left_under_my_pid);
	kernel.join();
	EXPECT_EQ(r.out, "[yours]");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(queue.count(), 0u);
}

TEST_F(Channel, LongestCommandFitsWithoutANumberAndTakesAnUnnumberedReply)
{
	// 1031 characters and the closing zero fill all 1032 bytes, which leaves no room for a number.
	// answer_with then finds none to copy, and the child has to accept the reply without it.
	std::string command(1031, 'c');
	std::string request;
	size_t size = 0;
	std::thread kernel = answer_with(std::string("ok") + '\0', &request, &size);
	ts::ProcessResult r = command_in_child(command);
	kernel.join();
	EXPECT_EQ(r.out, "[ok]");
	EXPECT_EQ(size, 1032u);
	EXPECT_EQ(request.substr(0, 1031), command);
	EXPECT_EQ(request[1031], '\0');
	EXPECT_EQ(ts::request_number(request), "");
}

TEST_F(Channel, LongerCommandIsRefusedBeforeAnythingIsSent)
{
	// No answering thread is needed: the command is refused in the child and the queue stays
	// empty.
	ts::ProcessResult r = command_in_child(std::string(1032, 'c'));
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: command of 1032 characters refused (at most 1031)\n");
	EXPECT_EQ(queue.count(), 0u);
}

struct ReplyCase {
	const char *name;
	std::string bytes;	// sent as the reply
	std::string out;	// the child's output
	std::string err;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const ReplyCase &c, std::ostream *os)
{
	*os << c.name;
}

class Replies : public Channel, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreReadWithinTheirBounds)
{
	const ReplyCase &c = GetParam();
	std::thread kernel = answer_with(c.bytes);
	ts::ProcessResult r = command_in_child("status /");
	kernel.join();
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
}

const char kTooLong[] = "kiv_cmd: reply of 4096 characters refused (at most 4095)\n";

// answer_with puts the request's number behind the first zero of these bytes, and adds a zero when
// there is none, as in "Short". The number and whatever follows it must not show in the reply.
// 4095 characters are the most that is accepted; with 4096 or 5000 the message gives the full
// length, so the reply is measured and not cut.
INSTANTIATE_TEST_SUITE_P(
	Cases, Replies,
	::testing::Values(
		ReplyCase{"Short", std::string(99, 'r'), "[" + std::string(99, 'r') + "]", ""},
		ReplyCase{"StartsWithZero", std::string("\0rest", 5), "[]", ""},
		ReplyCase{"EndsAtTheFirstZero", std::string("idle\0junk", 9), "[idle]", ""},
		ReplyCase{"LongestThatFits", std::string(4095, 'r') + '\0', "[" + std::string(4095, 'r') + "]", ""},
		ReplyCase{"OneCharacterTooLong", std::string(4096, 'r') + '\0', "(null)", kTooLong},
		ReplyCase{"LongestWithItsNumber", std::string(5000, 'r') + '\0', "(null)",
			  "kiv_cmd: reply of 5000 characters refused (at most 4095)\n"}),
	[](const ::testing::TestParamInfo<ReplyCase> &p) { return std::string(p.param.name); });

TEST_F(Channel, RepliesThatAreNotTheRequestsOwnAreNeverTaken)
{
	// A dead client's late reply is dropped; a live client's reply, and one
	// without a number (a long command's, whose client may still wait), are
	// left on the queue.
	ts::ProcessResult gone = ts::run_in_child([] {});
	// Sent now by this process, which started before: its client is alive.
	std::string live = "#" + std::to_string(getpid()) + ":7:" + std::to_string((long long)time(nullptr)) + '\0';
	queue.send(KIV_REPLY_TYPE, std::string("late reply") + '\0' + "#" + std::to_string(gone.pid) + ":1:1" + '\0');
	queue.send(KIV_REPLY_TYPE, std::string("unnumbered") + '\0');
	queue.send(KIV_REPLY_TYPE, std::string("for another") + '\0' + live);
	std::thread kernel = answer_with(std::string("mine") + '\0');
	ts::ProcessResult r = command_in_child("start");
	kernel.join();
	EXPECT_EQ(r.out, "[mine]");
	std::vector<std::string> left;
	for (const ts::QueueMessage &m : queue.drain())
		left.push_back(m.text);
	EXPECT_EQ(left, (std::vector<std::string>{std::string("unnumbered") + '\0',
						   std::string("for another") + '\0' + live}));
}

TEST_F(Channel, UnansweredCommandEndsAfterTheReplyTimeout)
{
	auto started = std::chrono::steady_clock::now();
	// The setting of 1 s replaces the default of 30 s and keeps the test short.
	ts::ProcessResult r = command_in_child("status /", "1");
	auto took = std::chrono::steady_clock::now() - started;
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: no reply to \"status /\" within 1 s\n");
	EXPECT_GE(took, 1s);
	// The request stays for a kernel that wakes up; its late reply will
	// carry a number that no later command takes.
	EXPECT_EQ(queue.count(), 1u);
}

TEST_F(Channel, SendToAFullQueueEndsAfterTheReplyTimeout)
{
	struct msqid_ds ds;
	ASSERT_EQ(msgctl(queue.id(), IPC_STAT, &ds), 0);
	// With the limit lowered to KIV_CMD_TEXT_SIZE bytes, one filler message of that size takes up
	// the whole queue and the child's send finds no room.
	ds.msg_qbytes = KIV_CMD_TEXT_SIZE;
	ASSERT_EQ(msgctl(queue.id(), IPC_SET, &ds), 0);
	queue.send(KIV_REQUEST_TYPE, std::string(KIV_CMD_TEXT_SIZE, 'f'));
	ts::ProcessResult r = command_in_child("status /", "1");
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: Can't XXXX send message: the command queue stayed full for 1 s\n");
	// The one message is the filler: the child's request was given up, not queued late.
	EXPECT_EQ(queue.count(), 1u);
}

TEST_F(Channel, QueueRemovedWhileWaitingEndsAtOnce)
{
	// Receiving the request first proves that the child has sent it, so the removal hits the wait
	// for the reply, as the msgrcv in the message shows.
	std::thread kernel([this] {
		if (queue.receive(5s, KIV_REQUEST_TYPE))
			queue.remove();
	});
	ts::ProcessResult r = command_in_child("status /");
	kernel.join();
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: no reply to \"status /\": msgrcv: Invalid argument\n");
}

struct TimeoutCase {
	const char *name;
	const char *value;	// nullptr: unset
	int seconds;
	bool told;		// the setting is named on standard error
};

class TimeoutSetting : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutSetting, IsTakenInRangeAndOtherwiseNamed)
{
	const TimeoutCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] {
		if (c.value == nullptr)
			unsetenv(KIV_REPLY_TIMEOUT_ENV);
		else
			setenv(KIV_REPLY_TIMEOUT_ENV, c.value, 1);
		// Asked twice, the setting must give the same value, and the warning may appear only once,
		// since err is compared with a single line.
		printf("%d %d", kiv_reply_timeout_s(), kiv_reply_timeout_s());
	});
	EXPECT_EQ(r.out, std::to_string(c.seconds) + " " + std::to_string(c.seconds));
	if (c.told)
		EXPECT_EQ(r.err, std::string("KIV_REPLY_TIMEOUT_S=") + c.value +
					 " is not a number of seconds from 1 to 3600: 30 s used\n");
	else
		EXPECT_EQ(r.err, "");
}

// 1 and 3600 are the ends of the range, 0 and 3601 lie one step outside. "12s" is refused as a
// whole and not read as 12; each refused value falls back to 30 s.
INSTANTIATE_TEST_SUITE_P(Cases, TimeoutSetting,
			 ::testing::Values(TimeoutCase{"Unset", nullptr, 30, false},
					   TimeoutCase{"Lowest", "1", 1, false},
					   TimeoutCase{"Highest", "3600", 3600, false},
					   TimeoutCase{"Zero", "0", 30, true},
					   TimeoutCase{"AboveTheRange", "3601", 30, true},
					   TimeoutCase{"Negative", "-5", 30, true},
					   TimeoutCase{"NotANumber", "12s", 30, true}),
			 [](const ::testing::TestParamInfo<TimeoutCase> &p) { return std::string(p.param.name); });

TEST_F(Channel, SendFailsWithoutAnOpenQueue)
{
	// command_in_child would connect first, so the child is started directly here.
	ts::ProcessResult r = ts::run_in_child([] {
		char *reply = kiv_cmd("status /");	// msgqidd is still -1
		printf("%s", reply == nullptr ? "(null)" : reply);
	});
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: Can't XXXX send message: Invalid argument\n");
}

}  // namespace
