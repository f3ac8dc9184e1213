// Messages the suite addresses to a test process: taken off the test message
// queue on SIGUSR2 and handed to msg_callback once each, in queue order.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtest.h"
#include "library_fixture.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::mutex g_received_mutex;
std::vector<std::string> g_received;
std::atomic<int> g_callbacks{0};

}  // namespace

// This binary's hooks: msg_callback keeps what it is given.
extern "C" void clean_up(void) {}
extern "C" int process_args(char *) { return -1; }
extern "C" void test_usage(void) {}
extern "C" void msg_callback(long type, char *text)
{
	std::lock_guard<std::mutex> lock(g_received_mutex);
	g_received.push_back(std::to_string(type == getpid() ? 0 : type) + ":" + text);
	g_callbacks++;
}

namespace {

// Armed by a test: the next msgget that makes a queue gets it, then puts a
// message for this process on it and sends the signal, and only then gives
// the queue back, so the signal comes while the set-up does not yet know its
// queue.
std::atomic<bool> g_signal_inside_msgget{false};

void send_to(int queue, long type, const std::string &text);

}  // namespace

extern "C" int __real_msgget(key_t key, int flags);
extern "C" int __wrap_msgget(key_t key, int flags)
{
	int queue = __real_msgget(key, flags);
	if ((flags & IPC_CREAT) != 0 && queue >= 0 && g_signal_inside_msgget.exchange(false)) {
		send_to(queue, getpid(), "sent while the queue was opened");
		kill(getpid(), SIGUSR2);
		// Time for the receiving thread to start and look at the queue.
		std::this_thread::sleep_for(100ms);
	}
	return queue;
}

namespace {

void send_to(int queue, long type, const std::string &text)
{
	struct {
		long mtype;
		char mtext[8192];
	} m;
	m.mtype = type;
	memcpy(m.mtext, text.data(), text.size());
	msgsnd(queue, &m, text.size(), 0);
}

bool wait_for_callbacks(int n, std::chrono::milliseconds timeout = 10s)
{
	return ts::wait_until([n] { return g_callbacks.load() >= n; }, timeout);
}

// Sends this process a last message, "end", and waits until the hook has
// been called `calls` times in all, the last for it: every message and signal
// sent before it has been served by then, so a call that should not come
// would have come.
bool end_marker_served(int queue, int calls)
{
	send_to(queue, getpid(), "end");
	kill(getpid(), SIGUSR2);
	return wait_for_callbacks(calls);
}

void print_received()
{
	std::lock_guard<std::mutex> lock(g_received_mutex);
	for (const std::string &r : g_received)
		printf("%s\n", r.c_str());
}

class Receiving : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	ts::OwnedQueue messages{keyfile.path(), 'K'};

	ts::ProcessResult in_child(const std::function<void()> &body, std::chrono::milliseconds timeout = 20s)
	{
		return ts::run_in_child([&] {
			keyfile.export_to_environment();
			receive_msgque_init();
			body();
			fflush(stdout);
		}, timeout);
	}
};

TEST_F(Receiving, TakesOnlyThisProcesssMessagesInQueueOrder)
{
	int queue = messages.id();
	ts::ProcessResult r = in_child([queue] {
		pid_t self = getpid();
		send_to(queue, self, "m1");
		send_to(queue, 1, "other 1");
		send_to(queue, self, "m2");
		send_to(queue, 1, "other 2");
		send_to(queue, self, "m3");
		kill(self, SIGUSR2);
		wait_for_callbacks(3);
		end_marker_served(queue, 4);	// no call for another process's message came before it
		print_received();
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, "0:m1\n0:m2\n0:m3\n0:end\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(messages.count(), 2u);
}

TEST_F(Receiving, EmptyTextIsTakenOffWithoutTheHook)
{
	int queue = messages.id();
	ts::ProcessResult r = in_child([queue] {
		send_to(queue, getpid(), "");
		send_to(queue, getpid(), "after");
		kill(getpid(), SIGUSR2);
		wait_for_callbacks(1);
		end_marker_served(queue, 2);
		print_received();
	});
	EXPECT_EQ(r.out, "0:after\n0:end\n");
	EXPECT_EQ(messages.count(), 0u);
}

TEST_F(Receiving, TextOfExactlyKmsgsizIsWholeLongerOnesAreDiscardedWithAWarning)
{
	int queue = messages.id();
	ts::ProcessResult r = in_child([queue] {
		send_to(queue, getpid(), std::string(kmsgsiz, 'k'));
		kill(getpid(), SIGUSR2);
		wait_for_callbacks(1);
		{
			std::lock_guard<std::mutex> lock(g_received_mutex);
			printf("%zu\n", g_received.at(0).size() - 2);
		}
		// Two too long, each ahead of one that fits.
		send_to(queue, getpid(), std::string(kmsgsiz + 1, 'k'));
		send_to(queue, getpid(), "after one");
		send_to(queue, getpid(), std::string(5000, 'k'));
		send_to(queue, getpid(), "after two");
		kill(getpid(), SIGUSR2);
		wait_for_callbacks(3);
		end_marker_served(queue, 4);	// nothing else is handed on before it
		print_received();
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, "1104\n0:" + std::string(1104, 'k') + "\n0:after one\n0:after two\n0:end\n");
	const std::string warning = "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device WARNING: "
				    "\"Missed one test message, function msgrcv error (a text of ";
	EXPECT_EQ(lt::mask_stamps(r.err), warning + "1105 bytes, longer than 1104, was discarded)!\"\n" + warning +
						  "5000 bytes, longer than 1104, was discarded)!\"\n");
	EXPECT_EQ(messages.count(), 0u);
}

TEST_F(Receiving, SignalWithAnEmptyQueueDoesNothing)
{
	int queue = messages.id();
	ts::ProcessResult r = in_child([queue] {
		kill(getpid(), SIGUSR2);
		end_marker_served(queue, 1);
		print_received();
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.out, "0:end\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(Receiving, SignalStormWhileThreadsReportDeliversEveryMessageOnceInOrder)
{
	constexpr int kMessages = 300;
	// Four reporting threads compete with the receiving thread for the
	// processors; under ThreadSanitizer on a loaded host one message may take
	// tens of milliseconds. The bound is for that, the child's for the bound.
	constexpr auto kPerMessage = 200ms;
	constexpr auto kAllMessages = kMessages * kPerMessage;
	int queue = messages.id();
	ts::ProcessResult r = in_child([queue, kAllMessages] {
#ifdef __SANITIZE_THREAD__
		// ThreadSanitizer runs a signal handler late when the signal lands
		// in a thread busy in its own code, and a thread that ends first
		// loses it; a storm has also left a thread with every signal
		// blocked for good (seen: SIGUSR2 pending for the process, no
		// thread to take it). So here one thread of the test's takes the
		// signals, waiting in nanosleep, where the handler runs at once;
		// the other builds let them land anywhere.
		sigset_t usr2;
		sigemptyset(&usr2);
		sigaddset(&usr2, SIGUSR2);
		pthread_sigmask(SIG_BLOCK, &usr2, nullptr);	// the threads below inherit it
		std::atomic<bool> taken{false};
		std::thread taker([&taken, usr2] {
			pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
			while (!taken.load())
				std::this_thread::sleep_for(1ms);
		});
#endif
		std::atomic<bool> stop{false};
		std::vector<std::thread> reporters;
		for (int t = 0; t < 4; t++)
			reporters.emplace_back([&stop, t] {
				for (int i = 0; !stop.load(); i++)
					kiv_message(0, KIV_INFO, nullptr, 0, "reporter %d line %d", t, i);
			});
		std::thread sender([queue] {
			for (int i = 0; i < kMessages; i++) {
				send_to(queue, getpid(), "m" + std::to_string(i));
				kill(getpid(), SIGUSR2);
				kill(getpid(), SIGUSR2);
			}
		});
		sender.join();
		bool all = wait_for_callbacks(kMessages, kAllMessages);
		stop = true;
		for (std::thread &t : reporters)
			t.join();
		end_marker_served(queue, kMessages + 1);	// no message is handed on twice
#ifdef __SANITIZE_THREAD__
		taken = true;
		taker.join();
#endif
		std::lock_guard<std::mutex> lock(g_received_mutex);
		int in_order = 0;
		for (int i = 0; i < (int)g_received.size() && g_received[i] == "0:m" + std::to_string(i); i++)
			in_order++;
		printf("all=%d received=%zu in_order=%d last=%s\n", all, g_received.size(), in_order,
		       g_received.empty() ? "" : g_received.back().c_str());
	}, kAllMessages + 30s);
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out;
	EXPECT_EQ(r.out, "all=1 received=301 in_order=300 last=0:end\n");
	EXPECT_EQ(messages.count(), 0u);
}

// The receiving set-up comes before the signal handling in test_init, but a
// program may make it later, when the library's signal thread already runs,
// or in a child it forked after its own start-up, which has none of its
// threads: messages are served in each case, the first and the later ones.
TEST(ReceivingSetUp, MessagesAreServedWhateverRanBeforeTheSetUp)
{
	enum class Before { Nothing, SignalHandling, SignalHandlingInTheParent };
	for (Before before : {Before::Nothing, Before::SignalHandling, Before::SignalHandlingInTheParent}) {
#ifdef __SANITIZE_THREAD__
		// ThreadSanitizer refuses to start a thread in a child forked by a
		// process with threads; the other builds run this case.
		if (before == Before::SignalHandlingInTheParent)
			continue;
#endif
		SCOPED_TRACE(before == Before::Nothing ? "nothing" : before == Before::SignalHandling ? "signal handling"
												     : "signal handling in the parent");
		ts::KeyFile keyfile;
		ts::OwnedQueue messages{keyfile.path(), 'K'};
		int queue = messages.id();
		ts::ProcessResult r = ts::run_in_child([&keyfile, queue, before] {
			keyfile.export_to_environment();
			if (before != Before::Nothing) {
				check_coredump();	// starts the signal thread
				// Long enough for that thread to wait already.
				std::this_thread::sleep_for(50ms);
			}
			pid_t child = before == Before::SignalHandlingInTheParent ? fork() : 0;
			if (child > 0) {
				int status = 0;
				waitpid(child, &status, 0);
				printf("child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
				return;
			}
			receive_msgque_init();
			if (before == Before::Nothing)
				check_coredump();
			send_to(queue, getpid(), "first");
			kill(getpid(), SIGUSR2);
			wait_for_callbacks(1);
			send_to(queue, getpid(), "second");
			kill(getpid(), SIGUSR2);
			wait_for_callbacks(2);
			print_received();
			fflush(stdout);
			if (before == Before::SignalHandlingInTheParent)
				_exit(0);
		});
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_EQ(r.out, std::string("0:first\n0:second\n") +
					 (before == Before::SignalHandlingInTheParent ? "child 0\n" : ""));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(messages.count(), 0u);
	}
}

// A signal that comes while the set-up is still opening its queue is served
// once the queue is known, with no second signal.
TEST(ReceivingSetUp, SignalBeforeTheQueueIsKnownIsServedOnceItIs)
{
	ts::KeyFile keyfile;
	ts::OwnedQueue messages{keyfile.path(), 'K'};
	ts::ProcessResult r = ts::run_in_child([&keyfile] {
		keyfile.export_to_environment();
		g_signal_inside_msgget = true;
		receive_msgque_init();
		printf("armed=%d served=%d\n", g_signal_inside_msgget.load(), wait_for_callbacks(1, 5s));
		print_received();
		fflush(stdout);
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, "armed=0 served=1\n0:sent while the queue was opened\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(messages.count(), 0u);
}

// Without the agent's pid file no key can be made and no queue is made: not
// the one under ftok's -1 that every stand-alone test would share. SIGUSR2
// then finds nothing, and a test that looks for a message itself is told
// why it missed it. Checked in an IPC namespace of the child's own, where
// /proc/sysvipc/msg lists only the queues made in it.
TEST(ReceivingSetUp, WithoutAPidFileNoQueueIsMadeAndTheTestGoesOn)
{
	ts::ProcessResult r = ts::run_in_child([] {
		if (unshare(CLONE_NEWIPC) != 0) {
			printf("no namespace: %s", strerror(errno));
			return;
		}
		setenv("DIAGMOND_PIDFILE", "/nonexistent/diagmond.pid", 1);
		receive_msgque_init();
		check_coredump();	// the signal handling runs, as under test_init
		kill(getpid(), SIGUSR2);
		receive_message();
		// Time for the receiving thread to serve the signal, and to
		// make any report it would make.
		std::this_thread::sleep_for(200ms);
		std::string listing = ts::read_file("/proc/sysvipc/msg");
		size_t lines = std::count(listing.begin(), listing.end(), '\n');
		printf("queues=%zu minus_one=%d callbacks=%d", lines - 1, msgget((key_t)-1, 0) >= 0,
		       g_callbacks.load());
		fflush(stdout);
	});
	ASSERT_TRUE(r.exited);
	if (r.out.rfind("no namespace", 0) == 0)
		GTEST_SKIP() << r.out;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "queues=0 minus_one=0 callbacks=0");
	EXPECT_EQ(lt::mask_stamps(r.err),
		  "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device WARNING: \"Missed one test message, "
		  "function msgrcv error (no test message queue without the agent's pid file: No such file or "
		  "directory)!\"\n");
}

TEST(ReceivingSetUp, QueueThatCannotBeOpenedEndsWith9863)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs the super-user to make a queue another user may not use";
	// Reachable for the user without privileges wherever TMPDIR lies.
	ts::KeyFile keyfile(getpid(), ts::Reach::everyone);
	key_t key = ftok(keyfile.path().c_str(), 'K');
	int stale = msgget(key, 0);
	if (stale >= 0)
		msgctl(stale, IPC_RMID, nullptr);
	int queue = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
	ASSERT_GE(queue, 0);
	ts::ProcessResult r = ts::run_in_child([&] {
		keyfile.export_to_environment();
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(99);
		receive_msgque_init();
	});
	msgctl(queue, IPC_RMID, nullptr);
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 9863 & 0xff);
	EXPECT_EQ(lt::mask_stamps(r.err), "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device ERROR: "
					  "\"Failed to initialize receive message queue (Permission denied).\"\n");
}

}  // namespace
