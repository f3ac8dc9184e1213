// host_proc_stat: the state, parent, group and start time of real processes
// in each state a caller looks for, whatever their names hold, and the texts
// that are not a stat line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "proc_stat.h"
#include "test_support.h"

namespace {

// How a child of the test stays, for its stat file to be read.
enum class Left { stopped, zombie };

struct RealCase {
	const char *label;
	const char *name;	// what the child sets as its name (at most 15 bytes)
	Left left;
	char state;
};

void PrintTo(const RealCase &c, std::ostream *os)
{
	*os << c.label;
}

// A child in a process group of its own under the name given, stopped or
// ended and not reaped; killed and reaped when the object goes.
class Child {
public:
	Child(const char *name, Left left)
	{
		pid_ = fork();
		if (pid_ == 0) {
			setpgid(0, 0);
			prctl(PR_SET_NAME, name);
			if (left == Left::stopped)
				raise(SIGSTOP);
			_exit(0);
		}
		if (pid_ == -1)
			return;
		// Both wait for the state itself: no reading before it is there.
		if (left == Left::stopped) {
			int status;
			ready_ = waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
		} else {
			siginfo_t info = {};
			ready_ = waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOWAIT) == 0 && info.si_pid == pid_;
		}
	}
	~Child()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	pid_t pid() const { return pid_; }
	bool ready() const { return ready_; }

private:
	pid_t pid_ = -1;
	bool ready_ = false;
};

// Clock ticks since boot now, on the clock the start times count on.
unsigned long long ticks_now()
{
	struct timespec boot;
	clock_gettime(CLOCK_BOOTTIME, &boot);
	long per_second = sysconf(_SC_CLK_TCK);
	return (unsigned long long)boot.tv_sec * per_second + (unsigned long long)boot.tv_nsec / (1000000000 / per_second);
}

class ProcStatReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(ProcStatReal, ReadsStateParentGroupAndStartOfTheProcess)
{
	const RealCase &c = GetParam();
	struct host_proc_stat self;
	ASSERT_EQ(host_proc_stat_read(getpid(), &self), 0);
	Child child(c.name, c.left);
	ASSERT_GT(child.pid(), 0);
	ASSERT_TRUE(child.ready());
	// The name is as the child set it, parentheses and blanks included.
	EXPECT_EQ(ts::read_file("/proc/" + std::to_string(child.pid()) + "/comm"), std::string(c.name) + "\n");

	struct host_proc_stat st;
	ASSERT_EQ(host_proc_stat_read(child.pid(), &st), 0);
	EXPECT_EQ(st.state, c.state);
	EXPECT_EQ(st.ppid, getpid());
	EXPECT_EQ(st.pgrp, child.pid());
	EXPECT_GE(st.start_ticks, self.start_ticks);
	EXPECT_LE(st.start_ticks, ticks_now() + 1);
}

const RealCase kRealCases[] = {
	{"plain_name_stopped", "plain", Left::stopped, 'T'},
	{"plain_name_zombie", "plain", Left::zombie, 'Z'},
	// A parser that took the first ')' would see state 'x' or 'Z' and the
	// wrong numbers after it.
	{"parens_and_blanks_stopped", "a) x ( b", Left::stopped, 'T'},
	{"fake_fields_zombie", "q) R 1 1 (r)", Left::zombie, 'Z'},
	{"fake_fields_stopped", ") Z 7 7 ( ) ", Left::stopped, 'T'},
};

INSTANTIATE_TEST_SUITE_P(Processes, ProcStatReal, ::testing::ValuesIn(kRealCases),
			 [](const ::testing::TestParamInfo<RealCase> &p) { return std::string(p.param.label); });

TEST(ProcStat, ReadsTheRunningProcessItself)
{
	struct host_proc_stat st;
	ASSERT_EQ(host_proc_stat_read(getpid(), &st), 0);
	EXPECT_EQ(st.state, 'R');
	EXPECT_EQ(st.ppid, getppid());
	EXPECT_EQ(st.pgrp, getpgrp());
	EXPECT_GT(st.start_ticks, 0u);
	EXPECT_LE(st.start_ticks, ticks_now() + 1);
}

TEST(ProcStat, AReapedProcessHasNone)
{
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0)
		_exit(0);
	ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
	struct host_proc_stat st = {'?', 0, 0, 0};
	// The pid may come round again only after many others.
	EXPECT_EQ(host_proc_stat_read(pid, &st), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(st.state, '?');
}

// A stat line with fields 3 to 22 as given (field 22 the start time) and
// the fields that follow.
std::string stat_line(const std::string &name, const std::string &fields)
{
	return "4242 (" + name + ") " + fields + " 0 18446744073709551615 0\n";
}

// Fields 3 to 22 of a sleeping process, with the negative values a real
// one may show (terminal group, priority, nice).
const char kFields[] = "S 17 4242 4242 0 -1 4194560 95 0 0 0 3 1 0 0 20 -20 1 0 987654";

TEST(ProcStatParse, TakesTheFieldsAfterTheLastParenthesis)
{
	struct host_proc_stat st;
	ASSERT_EQ(host_proc_stat_parse(stat_line("a) Z 1 2 (b", kFields).c_str(), &st), 0);
	EXPECT_EQ(st.state, 'S');
	EXPECT_EQ(st.ppid, 17);
	EXPECT_EQ(st.pgrp, 4242);
	EXPECT_EQ(st.start_ticks, 987654u);
	ASSERT_EQ(host_proc_stat_parse(stat_line("x", "Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615").c_str(), &st), 0);
	EXPECT_EQ(st.state, 'Z');
	EXPECT_EQ(st.pgrp, 0);
	EXPECT_EQ(st.start_ticks, 18446744073709551615ull);
}

struct BadCase {
	const char *label;
	std::string text;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
	*os << c.label;
}

class ProcStatBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ProcStatBad, IsNotAStatLine)
{
	struct host_proc_stat st = {'?', 5, 6, 7};
	EXPECT_EQ(host_proc_stat_parse(GetParam().text.c_str(), &st), -1);
	// Nothing is half filled in.
	EXPECT_EQ(st.state, '?');
	EXPECT_EQ(st.ppid, 5);
	EXPECT_EQ(st.pgrp, 6);
	EXPECT_EQ(st.start_ticks, 7u);
}

const std::string kStart = "4242 (x) ";

const BadCase kBadCases[] = {
	{"empty", ""},
	{"no_parenthesis", "4242 x S 1 1"},
	{"nothing_after_the_name", "4242 (x)"},
	{"no_blank_after_the_name", "4242 (x)S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"state_not_a_letter", kStart + "1 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"state_of_two_letters", kStart + "SS 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"negative_parent", kStart + "S -1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"parent_not_a_number", kStart + "S x 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"group_beyond_a_pid", kStart + "S 17 4294967296 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"two_blanks", kStart + "S 17  4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"plus_sign", kStart + "S +17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"field_not_a_number", kStart + "S 17 4242 4242 0 -1 0 0 0 zz 0 0 0 0 0 20 0 1 0 5 0\n"},
	{"cut_before_the_start_time", kStart + "S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0"},
	{"start_time_cut", kStart + "S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 98"},
	{"negative_start_time", kStart + "S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5 0\n"},
	{"start_time_too_big", kStart + "S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616 0\n"},
	// Only the last ')' ends the name: what follows it here is no state.
	{"fields_before_a_later_parenthesis", stat_line("x", kFields) + ") 9\n"},
};

INSTANTIATE_TEST_SUITE_P(Texts, ProcStatBad, ::testing::ValuesIn(kBadCases),
			 [](const ::testing::TestParamInfo<BadCase> &p) { return std::string(p.param.label); });

}  // namespace
