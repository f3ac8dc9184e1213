// The kernel session's file: what it holds once the session is taken, from
// whatever the last holder left in it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kernel_session_lock.h"
#include "test_support.h"

namespace {

struct LeftCase {
	const char *name;
	const char *left;	// nullptr: no file yet
};

class SessionFile : public ::testing::TestWithParam<LeftCase> {};

TEST_P(SessionFile, HoldsOnlyTheHoldersPidOnceTaken)
{
	// Both the left text and the mode are set before the child runs, and the temporary stream
	// closes at the end of its statement, so the child finds the complete text.
	const LeftCase &c = GetParam();
	ts::KeyFile keyfile;
	std::string session = keyfile.dir().file(KIV_SESSION_FILE);
	if (c.left != nullptr) {
		std::ofstream(session) << c.left;
		chmod(session.c_str(), 0600);
	}
	// The session is taken in a child, so getpid() in the lambda is the holder's pid and the
	// exported environment ends with that process.
	ts::ProcessResult r = ts::run_in_child([&] {
		keyfile.export_to_environment();
		pid_t holder;
		long held_s;
		char err[256] = "";
		int taken = kiv_session_take(1, &holder, &held_s, err, sizeof err);
		std::ifstream in(session);
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		printf("%d %s|%s", taken, text == std::to_string(getpid()) + "\n" ? "own pid" : text.c_str(), err);
		kiv_session_release();
	});
	EXPECT_EQ(r.out, "0 own pid|");
	struct stat st;
	ASSERT_EQ(stat(session.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A child made by fork, which gives the session back or takes it in its own
// name (and then ends through exit, which a launcher's exit handler may do),
// leaves its parent's session held: another process still finds it taken.
struct ChildCase {
	const char *name;
	bool takes_first;	// the child asks for the session before it gives it back
};

class SessionInAChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(SessionInAChild, LeavesTheParentsSessionHeld)
{
	const ChildCase &c = GetParam();
	ts::KeyFile keyfile;
	ts::ProcessResult r = ts::run_in_child([&] {
		keyfile.export_to_environment();
		pid_t holder;
		long held_s;
		char err[256] = "";
		if (kiv_session_take(1, &holder, &held_s, err, sizeof err) != KIV_SESSION_TAKEN) {
			printf("parent not taken: %s", err);
			return;
		}
		pid_t child = fork();
		if (child == 0) {
			// The parent holds it: the child's own request waits in vain.
			int taken = c.takes_first ? kiv_session_take(0, &holder, &held_s, err, sizeof err) : -1;
			kiv_session_release();
			fflush(stdout);
			_exit(taken == KIV_SESSION_HELD ? 3 : taken == -1 ? 0 : 4);
		}
		int status;
		waitpid(child, &status, 0);
		pid_t other = fork();
		if (other == 0)
			_exit(kiv_session_take(0, &holder, &held_s, err, sizeof err) == KIV_SESSION_HELD ? 0 : 1);
		int other_status;
		waitpid(other, &other_status, 0);
		printf("child %d, another process %s", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
		       WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0 ? "finds it held" : "took it");
		kiv_session_release();
	});
	EXPECT_EQ(r.out, std::string("child ") + (c.takes_first ? "3" : "0") + ", another process finds it held")
		<< r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionInAChild,
			 ::testing::Values(ChildCase{"GivesItBack", false}, ChildCase{"AsksForItThenGivesItBack", true}),
			 [](const ::testing::TestParamInfo<ChildCase> &p) { return std::string(p.param.name); });

// The longer text catches a write that doesn't truncate: pid 1234 written over it as "1234\n"
// would leave "03\nand more" behind.
INSTANTIATE_TEST_SUITE_P(Cases, SessionFile,
			 ::testing::Values(LeftCase{"NoFileYet", nullptr}, LeftCase{"Empty", ""},
					   LeftCase{"AShorterPid", "7\n"},
					   LeftCase{"ALongerText", "4194303\nand more that an older holder left\n"}),
			 [](const ::testing::TestParamInfo<LeftCase> &p) { return std::string(p.param.name); });

}  // namespace
