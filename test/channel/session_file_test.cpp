// The kernel session's file: what it holds once the session is taken, from
// whatever the last holder left in it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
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

// The longer text catches a write that doesn't truncate: pid 1234 written over it as "1234\n"
// would leave "03\nand more" behind.
INSTANTIATE_TEST_SUITE_P(Cases, SessionFile,
			 ::testing::Values(LeftCase{"NoFileYet", nullptr}, LeftCase{"Empty", ""},
					   LeftCase{"AShorterPid", "7\n"},
					   LeftCase{"ALongerText", "4194303\nand more that an older holder left\n"}),
			 [](const ::testing::TestParamInfo<LeftCase> &p) { return std::string(p.param.name); });

}  // namespace
