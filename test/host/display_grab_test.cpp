// The display grab flags, and finding the user interface through the process
// list with a real process named kivui.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libtest.h"
#include "test_support.h"

namespace {

const char kProcessList[] = "/bin/ps";

// Whether some process on the host has "kivui" in its name, looked up
// without the library.
bool kivui_running()
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(proc)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		if (ts::read_file(std::string("/proc/") + e->d_name + "/comm").find("kivui") != std::string::npos) {
			found = true;
			break;
		}
	}
	closedir(proc);
	return found;
}

void print_flags(const char *when)
{
	printf("%s=%d %d %d\n", when, xgrab_lock, xgrab_call, kivui_is_local);
}

TEST(DisplayGrab, TakingAndReleasingSetTheFlags)
{
	ts::ProcessResult r = ts::run_in_child([] {
		print_flags("start");
		printf("v_result=%d\n", xgrab_v());
		print_flags("released_first");
		printf("p_result=%d\n", xgrab_p());
		xgrab_lock = 0;
		xgrab_p();
		printf("taken_twice=%d %d\n", xgrab_lock, xgrab_call);
		xgrab_v();
		print_flags("released");
		xgrab_v();
		print_flags("released_twice");
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	EXPECT_NE(r.out.find("start=0 0 0\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("v_result=0\nreleased_first=0 -1 0\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("p_result=0\ntaken_twice=-1 -1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("released=0 -1 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("released_twice=0 -1 "), std::string::npos) << r.out;
}

// One test for both answers: a kivui started for the test must not be seen
// by the case that expects none.
TEST(DisplayGrab, KivuiIsLocalFollowsTheProcessList)
{
	bool other_kivui = kivui_running();
	ts::ProcessResult r = ts::run_in_child([] {
		xgrab_p();
		print_flags("taken");
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	if (!other_kivui) {
		EXPECT_EQ(r.out, "taken=-1 -1 0\n") << "no process named kivui runs";
	}

	if (access(kProcessList, X_OK) != 0)
		GTEST_SKIP() << kProcessList << " is missing on this host, so the process list cannot be read";
	r = ts::run_in_child([] {
		pid_t ui = fork();
		if (ui == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			prctl(PR_SET_NAME, "kivui");
			for (;;)
				pause();
		}
		if (ui < 0) {
			perror("fork");
			return;
		}
		std::string comm = "/proc/" + std::to_string(ui) + "/comm";
		bool named = ts::wait_until([&] { return ts::read_file(comm) == "kivui\n"; });
		printf("named=%d\n", named);
		xgrab_p();
		print_flags("taken");
		kill(ui, SIGKILL);
		waitpid(ui, nullptr, 0);
		xgrab_v();
		xgrab_p();
		print_flags("taken_again_without_kivui");
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	EXPECT_EQ(r.out, "named=1\ntaken=-1 -1 -1\ntaken_again_without_kivui=-1 -1 -1\n");
}

}  // namespace
