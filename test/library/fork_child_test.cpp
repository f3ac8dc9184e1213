// A child forked while other threads of a threaded test use the library: the
// locks those threads held at the fork are free in the child. Three threads
// do one thing in a tight loop while the test forks again and again; each
// child does a thing that takes the same lock and ends. A child that has not
// ended within 5 s is killed and counted, and the forking stops there, so a
// child caught on a lock fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "libtest.h"
#include "library_fixture.h"
#include "msg_formats.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

const kiv_msg_format kFormat[] = {{4711, "format %d"}};

struct ForkCase {
	const char *name;
	void (*before)();		// done once before the threads start, or null
	void (*in_threads)(int round);	// what the other threads do, again and again
	void (*in_child)();		// what the child does before it ends
};

void PrintTo(const ForkCase &c, std::ostream *os)
{
	*os << c.name;
}

void take_and_give_console()
{
	if (console_p_nowait() == 0)
		console_v();
}

const ForkCase kCases[] = {
	{"console_lock", nullptr, [](int) { take_and_give_console(); }, take_and_give_console},
	// Each report names the places looked in once per number.
	{"report_of_a_number_without_text", nullptr,
	 [](int round) { kiv_message(0, KIV_INFO, nullptr, 5000 + round % 100); },
	 [] { kiv_message(0, KIV_INFO, nullptr, 4242); }},
	{"lookup_of_a_registered_format", [] { kiv_register_msg_formats(kFormat, 1); },
	 [](int) { kiv_register_msg_formats(kFormat, 1); },
	 [] {
		 if (registered_msg_format(4711) == nullptr)
			 _exit(3);
	 }},
};

class ForkWhileOthersUseTheLibrary : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkWhileOthersUseTheLibrary, EveryChildEnds)
{
	const ForkCase &c = GetParam();
	constexpr int kForks = 300, kThreads = 3;
	ts::ProcessResult r = ts::run_in_child(
		[&] {
			int devnull = open("/dev/null", O_WRONLY);
			if (devnull < 0 || dup2(devnull, STDERR_FILENO) < 0)
				_exit(2);
			if (c.before != nullptr)
				c.before();
			std::atomic<bool> stop{false};
			std::atomic<int> rounds{0};
			std::vector<std::thread> threads;
			for (int t = 0; t < kThreads; t++)
				threads.emplace_back([&] {
					for (int i = 0; !stop.load(); i++) {
						c.in_threads(i);
						rounds.fetch_add(1);
					}
				});
			// The forks begin once the threads are past their first
			// rounds: under ThreadSanitizer a child forked while a thread
			// first fills its allocation cache waits on the sanitizer's
			// own allocator lock.
			ts::wait_until([&] { return rounds.load() >= 300 * kThreads; }, 10s);
			lt::ForkCount count = lt::fork_children(kForks, 5s, [&](int) { c.in_child(); });
			stop.store(true);
			for (std::thread &th : threads)
				th.join();
			rm_console_sem();
			printf("ended %d hung %d", count.ended, count.hung);
		},
		120s);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "ended " + std::to_string(kForks) + " hung 0");
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkWhileOthersUseTheLibrary, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<ForkCase> &p) { return std::string(p.param.name); });

}  // namespace
