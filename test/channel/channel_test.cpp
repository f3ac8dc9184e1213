// The command channel: how kiv_connect finds the command queue and how
// kiv_cmd's request and reply records look on it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "control_cmd.h"
#include "keyfile.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

class Channel : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	ts::OwnedQueue queue{keyfile.path(), KIV_PROJ_COMMAND};

	// Runs body in a child connected to the queue; stdout carries the reply
	// as "[text]" or "(null)".
	ts::ProcessResult command_in_child(const std::string &command)
	{
		return ts::run_in_child([&] {
			keyfile.export_to_environment();
			if (kiv_connect() != 0)
				_exit(99);
			char *reply = kiv_cmd(command.c_str());
			if (reply == nullptr) {
				printf("(null)");
			} else {
				printf("[%s]", reply);
				free(reply);
			}
		});
	}

	// Takes one request off the queue and answers it with exactly `reply`.
	std::thread answer_with(const std::string &reply, std::string *request = nullptr, size_t *size = nullptr)
	{
		return std::thread([this, reply, request, size] {
			auto got = queue.receive(5s, KIV_REQUEST_TYPE);
			if (!got)
				return;
			if (request != nullptr)
				*request = got->text;
			if (size != nullptr)
				*size = got->text.size();
			queue.send(KIV_REPLY_TYPE, reply);
		});
	}
};

TEST(ChannelConnect, FailuresNameTheCallAndGiveMinusTwo)
{
	ts::KeyFile keyfile;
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

TEST_F(Channel, RequestIsType1With1032TextBytesAndTheLongestCommandFits)
{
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
}

TEST_F(Channel, LongerCommandIsRefusedBeforeAnythingIsSent)
{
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
const char kAreaFull[] = "kiv_cmd: reply of 5118 characters or more refused (at most 4095)\n";

INSTANTIATE_TEST_SUITE_P(
	Cases, Replies,
	::testing::Values(
		ReplyCase{"ShortWithoutTerminator", std::string(99, 'r'), "[" + std::string(99, 'r') + "]", ""},
		ReplyCase{"StartsWithZero", std::string("\0rest", 5), "[]", ""},
		ReplyCase{"EndsAtTheFirstZero", std::string("idle\0junk", 9), "[idle]", ""},
		ReplyCase{"LongestThatFits", std::string(4095, 'r') + '\0', "[" + std::string(4095, 'r') + "]", ""},
		ReplyCase{"OneCharacterTooLong", std::string(4096, 'r') + '\0', "(null)", kTooLong},
		ReplyCase{"FullAreaWithoutTerminator", std::string(5118, 'r'), "(null)", kAreaFull},
		ReplyCase{"LongerThanTheAreaIsCutFirst", std::string(6000, 'r'), "(null)", kAreaFull}),
	[](const ::testing::TestParamInfo<ReplyCase> &p) { return std::string(p.param.name); });

TEST_F(Channel, FirstReplyOnTheQueueIsTakenWhicheverRequestItAnswers)
{
	queue.send(KIV_REPLY_TYPE, std::string("late reply") + '\0');
	ts::ProcessResult r = command_in_child("start");
	EXPECT_EQ(r.out, "[late reply]");
	auto request = queue.receive(0ms, KIV_REQUEST_TYPE);
	ASSERT_TRUE(request);
	EXPECT_EQ(request->text.substr(0, 6), std::string("start") + '\0');
}

TEST_F(Channel, SendFailsWithoutAnOpenQueue)
{
	ts::ProcessResult r = ts::run_in_child([] {
		char *reply = kiv_cmd("status /");	// msgqidd is still -1
		printf("%s", reply == nullptr ? "(null)" : reply);
	});
	EXPECT_EQ(r.out, "(null)");
	EXPECT_EQ(r.err, "kiv_cmd: Can't XXXX send message: Invalid argument\n");
}

TEST_F(Channel, TenFailedReceivesGiveAnEmptyReplyAfterAboutTenSeconds)
{
	std::thread kernel([this] {
		if (queue.receive(5s, KIV_REQUEST_TYPE))
			queue.remove();	// every receive now fails
	});
	auto started = std::chrono::steady_clock::now();
	ts::ProcessResult r = command_in_child("status /");
	auto took = std::chrono::steady_clock::now() - started;
	kernel.join();
	EXPECT_EQ(r.out, "[]");
	EXPECT_EQ(r.err, "");
	EXPECT_GE(took, 9s);
}

}  // namespace
