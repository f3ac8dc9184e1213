// A threaded client that forks while another of its threads is inside the
// command channel or a bounded caller write: the child uses the same calls
// as a process of its own. Each case runs in a child with a deadline; a
// grandchild that has not ended within its bound is killed and reported, so
// one caught on a lock fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bounded_receive.h"
#include "caller_output.h"
#include "channel_fixture.h"
#include "control_cmd.h"
#include "reply_timeout.h"
#include "report_queue.h"
#include "request_id.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// "name=value" lines as a map.
std::map<std::string, std::string> fields(const std::string &text)
{
	std::map<std::string, std::string> got;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		size_t eq = line.find('=');
		if (eq != std::string::npos)
			got[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return got;
}

// Waits at most bound for child to end; kills it when it has not. True when
// it ended by itself with status 0.
bool ended_in_time(pid_t child, std::chrono::seconds bound)
{
	int status = 0;
	if (ts::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, bound))
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	return false;
}

void program_wake(int) {}

bool action_is(int sig, void (*handler)(int))
{
	struct sigaction now;
	sigaction(sig, nullptr, &now);
	return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == handler;
}

// A thread writes more to a caller's pipe than it holds, and nobody reads:
// the write waits, holding the streams' write lock and the wake signal's
// action, for CALLER_OUTPUT_WAIT_MS. The child forked meanwhile writes to its
// standard error at once and has the program's own action of that signal.
TEST(ForkedCaller, AChildForkedDuringAWaitingWriteWritesAtOnceWithTheProgramsWakeAction)
{
	ts::TempDir dir;
	const std::string child_err = dir.file("child_err");
	ts::ProcessResult r = ts::run_in_child(
		[&] {
			int report = dup(STDOUT_FILENO);
			int caller[2];
			int err = open(child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
			if (report < 0 || err < 0 || pipe(caller) != 0 || dup2(caller[1], STDOUT_FILENO) < 0 ||
			    dup2(err, STDERR_FILENO) < 0)
				_exit(99);
			struct sigaction own = {};
			sigemptyset(&own.sa_mask);
			own.sa_handler = program_wake;
			sigaction(KIV_CALLER_WAKE_SIGNAL, &own, nullptr);
			caller_output_bound();

			int room = fcntl(caller[0], F_GETPIPE_SZ);
			std::thread writer([&] {
				std::string much((size_t)room * 2, 'x');
				fwrite(much.data(), 1, much.size(), stdout);
				fflush(stdout);
			});
			bool waiting = ts::wait_until(
				[&] {
					int queued = 0;
					ioctl(caller[0], FIONREAD, &queued);
					return queued == room && !action_is(KIV_CALLER_WAKE_SIGNAL, program_wake);
				},
				10s);
			pid_t child = fork();
			if (child == 0) {
				bool own_action = action_is(KIV_CALLER_WAKE_SIGNAL, program_wake);
				fputs(own_action ? "child: own wake action\n" : "child: borrowed wake action\n", stderr);
				_exit(0);
			}
			bool ended = child > 0 && ended_in_time(child, 10s);
			writer.join();
			dprintf(report, "writer_waiting=%d\nchild_ended=%d\n", waiting, ended);
		},
		60s);
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["writer_waiting"], "1") << r.out;
	EXPECT_EQ(got["child_ended"], "1") << r.out;
	EXPECT_EQ(ts::read_file(child_err), "child: own wake action\n");
}

class ForkedClient : public Channel {
protected:
	// Answers the request `request` (its exact bytes) with `reply`.
	void answer(const std::string &request, const std::string &reply)
	{
		queue.send(KIV_REPLY_TYPE, reply + '\0' + ts::request_number(request));
	}
};

bool receive_signal_is_default()
{
	struct sigaction now;
	sigaction(KIV_RECEIVE_SIGNAL, nullptr, &now);
	return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

// A thread waits blocked for its reply, holding the receive signal's action;
// the child forked meanwhile has the default action back, and each process
// takes the reply to its own request, though the parent's comes first.
TEST_F(ForkedClient, AChildForkedWhileAThreadWaitsForAReplyTakesItsOwnWithItsOwnSignalAction)
{
	ts::ProcessResult r = ts::run_in_child(
		[&] {
			keyfile.export_to_environment();
			setenv(KIV_REPLY_TIMEOUT_ENV, "20", 1);
			if (kiv_connect() != 0)
				_exit(99);
			std::string parent_reply = "(none)";
			std::thread asker([&] {
				char *reply = kiv_cmd("parent asks");
				parent_reply = reply != nullptr ? reply : "(null)";
				free(reply);
			});
			bool waiting = ts::wait_until(
				[&] { return queue.count() == 1 && !receive_signal_is_default(); }, 10s);
			int out[2];
			if (pipe(out) != 0)
				_exit(98);
			pid_t child = fork();
			if (child == 0) {
				bool own_action = receive_signal_is_default();
				char *reply = kiv_cmd("child asks");
				dprintf(out[1], "child_action=%s\nchild_reply=%s\n", own_action ? "default" : "borrowed",
					reply != nullptr ? reply : "(null)");
				_exit(0);
			}
			close(out[1]);
			auto first = queue.receive(10s, KIV_REQUEST_TYPE);
			auto second = queue.receive(10s, KIV_REQUEST_TYPE);
			if (first && second) {
				bool parent_first = strcmp(first->text.c_str(), "parent asks") == 0;
				const std::string &parents = parent_first ? first->text : second->text;
				const std::string &childs = parent_first ? second->text : first->text;
				answer(parents, "for parent");
				answer(childs, "for child");
			}
			bool ended = child > 0 && ended_in_time(child, 30s);
			asker.join();
			char child_out[256] = "";
			ssize_t n = read(out[0], child_out, sizeof child_out - 1);
			child_out[n > 0 ? n : 0] = '\0';
			printf("waiting=%d\nchild_ended=%d\nparent_reply=%s\n%s", waiting, ended, parent_reply.c_str(),
			       child_out);
		},
		60s);
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["waiting"], "1") << r.out;
	EXPECT_EQ(got["child_ended"], "1") << r.out;
	EXPECT_EQ(got["child_action"], "default") << r.out;
	EXPECT_EQ(got["parent_reply"], "for parent") << r.out;
	EXPECT_EQ(got["child_reply"], "for child") << r.out;
}

// Two children forked one after the other at the same point of a client that
// has sent a request number their requests apart, as processes of their own
// do: a later process given one's pid must not number its requests as that
// one did.
TEST_F(ForkedClient, ChildrenForkedAtOnePointNumberTheirRequestsApart)
{
	ts::ProcessResult r = ts::run_in_child(
		[&] {
			keyfile.export_to_environment();
			setenv(KIV_REPLY_TIMEOUT_ENV, "20", 1);
			if (kiv_connect() != 0)
				_exit(99);
			std::thread kernel = answer_with("first");
			free(kiv_cmd("first"));
			kernel.join();
			unsigned long seq[2] = {0, 0};
			for (int k = 0; k < 2; k++) {
				pid_t child = fork();
				if (child == 0) {
					char *reply = kiv_cmd("sibling");
					_exit(reply != nullptr && strcmp(reply, "ok") == 0 ? 0 : 1);
				}
				auto request = queue.receive(10s, KIV_REQUEST_TYPE);
				std::string number = request ? ts::request_number(request->text) : "";
				struct kiv_request_id id = {};
				if (kiv_request_id_parse(number.data(), number.size(), &id) != 0 && id.pid == child)
					seq[k] = id.seq;
				if (request)
					answer(request->text, "ok");
				printf("child%d_ended=%d\n", k, child > 0 && ended_in_time(child, 30s));
			}
			printf("numbered=%d\napart=%d\n", seq[0] != 0 && seq[1] != 0, seq[0] != seq[1]);
		},
		60s);
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["child0_ended"], "1") << r.out;
	EXPECT_EQ(got["child1_ended"], "1") << r.out;
	EXPECT_EQ(got["numbered"], "1") << r.out;
	EXPECT_EQ(got["apart"], "1") << r.out;
}

}  // namespace
