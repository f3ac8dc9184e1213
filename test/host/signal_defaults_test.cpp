// host_signal_defaults: in a child that ignored, caught and blocked signals,
// the signals named (or every one) get their default actions and none stays
// blocked, as the kernel shows in /proc/self/status.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "signal_defaults.h"
#include "test_support.h"

namespace {

void caught(int) {}

// One mask of /proc/self/status ("SigIgn", "SigCgt", "SigBlk") as bits.
unsigned long long status_mask(const std::string &status, const std::string &name)
{
	size_t at = status.find("\n" + name + ":\t");
	if (at == std::string::npos)
		return ~0ull;
	return strtoull(status.c_str() + at + name.size() + 3, nullptr, 16);
}

unsigned long long bit(int sig)
{
	return 1ull << (sig - 1);
}

// The two signals the C library keeps for its threads, which its sigaction
// refuses: a caller can still leave them ignored through the system call.
const unsigned long long kReserved = bit(32) | bit(33);

void ignore_reserved()
{
	unsigned long action[8] = {(unsigned long)SIG_IGN};
	for (int sig : {32, 33})
		syscall(SYS_rt_sigaction, sig, action, nullptr, sizeof(unsigned long));
}

struct SignalCase {
	const char *label;
	std::vector<int> list;	// empty: every signal (a NULL list)
	enum host_signal_result result;
	unsigned long long ignored, caught, blocked;	// what is left after the call
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
	*os << c.label;
}

class SignalDefaults : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDefaults, ResetsTheSignalsNamedAndTheMask)
{
	const SignalCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] {
		struct sigaction ignore = {}, handle = {};
		ignore.sa_handler = SIG_IGN;
		handle.sa_handler = caught;
		sigaction(SIGTERM, &ignore, nullptr);
		sigaction(SIGHUP, &ignore, nullptr);
		sigaction(SIGUSR1, &handle, nullptr);
		sigaction(SIGQUIT, &handle, nullptr);
		ignore_reserved();
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGINT);
		sigaddset(&block, SIGUSR2);
		sigprocmask(SIG_BLOCK, &block, nullptr);
		int got = c.list.empty() ? host_signal_defaults(nullptr, 0)
					 : host_signal_defaults(c.list.data(), c.list.size());
		std::string status = "\n" + ts::read_file("/proc/self/status");
		printf("%d %llx %llx %llx\n", got, status_mask(status, "SigIgn"), status_mask(status, "SigCgt"),
		       status_mask(status, "SigBlk"));
		fflush(stdout);
	});
	ASSERT_TRUE(r.exited) << r.err;
	int got = -1;
	unsigned long long ignored = 0, handled = 0, blocked = 0;
	ASSERT_EQ(sscanf(r.out.c_str(), "%d %llx %llx %llx", &got, &ignored, &handled, &blocked), 4) << r.out;
	EXPECT_EQ(got, c.result);
	// Only the signals the child set are looked at: the test program's own
	// (and the sanitizers') are not this test's.
	const unsigned long long set_by_child = bit(SIGTERM) | bit(SIGHUP) | bit(SIGUSR1) | bit(SIGQUIT) | kReserved;
	EXPECT_EQ(ignored & set_by_child, c.ignored);
	EXPECT_EQ(handled & set_by_child, c.caught);
	EXPECT_EQ(blocked & (bit(SIGINT) | bit(SIGUSR2)), c.blocked);
}

const SignalCase kCases[] = {
	{"every_signal", {}, HOST_SIGNALS_RESET, 0, 0, 0},
	{"the_ones_named", {SIGTERM, SIGUSR1}, HOST_SIGNALS_RESET, bit(SIGHUP) | kReserved, bit(SIGQUIT), 0},
	{"none_named", {SIGINT}, HOST_SIGNALS_RESET, bit(SIGTERM) | bit(SIGHUP) | kReserved, bit(SIGUSR1) | bit(SIGQUIT),
	 0},
	// A signal no action can be given stops the list where it stands, and
	// the mask stays as it was.
	{"one_that_cannot_be_reset", {SIGTERM, SIGKILL, SIGUSR1}, HOST_SIGNALS_ACTION_FAILED, bit(SIGHUP) | kReserved,
	 bit(SIGUSR1) | bit(SIGQUIT), bit(SIGINT) | bit(SIGUSR2)},
};

INSTANTIATE_TEST_SUITE_P(Lists, SignalDefaults, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<SignalCase> &p) { return std::string(p.param.label); });

}  // namespace
