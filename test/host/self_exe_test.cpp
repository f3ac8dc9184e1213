// host_self_exe: the running program's path and folder into the caller's
// buffers, and what it says when they are too small.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "self_exe.h"

namespace {

TEST(SelfExe, GivesTheRunningProgramAndItsFolder)
{
	char path[PATH_MAX], folder[PATH_MAX], err[256] = "";
	ASSERT_EQ(host_self_exe(path, sizeof path, folder, sizeof folder, err, sizeof err), 0) << err;
	ASSERT_EQ(path[0], '/');
	struct stat named, running;
	ASSERT_EQ(stat(path, &named), 0);
	ASSERT_EQ(stat("/proc/self/exe", &running), 0);
	EXPECT_EQ(named.st_dev, running.st_dev);
	EXPECT_EQ(named.st_ino, running.st_ino);
	std::string whole = path;
	EXPECT_EQ(std::string(folder), whole.substr(0, whole.rfind('/')));

	// Either buffer may be left out.
	char folder_only[PATH_MAX];
	ASSERT_EQ(host_self_exe(nullptr, 0, folder_only, sizeof folder_only, err, sizeof err), 0) << err;
	EXPECT_STREQ(folder_only, folder);
	char path_only[PATH_MAX];
	ASSERT_EQ(host_self_exe(path_only, sizeof path_only, nullptr, 0, err, sizeof err), 0) << err;
	EXPECT_STREQ(path_only, path);
}

struct Room {
	const char *label;
	size_t path_less;	// bytes the path buffer has less than the path needs (with its end)
	size_t folder_less;
	const char *said;	// how the error begins, "" when it works
};

void PrintTo(const Room &r, std::ostream *os)
{
	*os << r.label;
}

class SelfExeRoom : public ::testing::TestWithParam<Room> {};

TEST_P(SelfExeRoom, FitsOrSaysWhatDoesNot)
{
	const Room &r = GetParam();
	char path[PATH_MAX], folder[PATH_MAX], err[PATH_MAX + 64] = "";
	ASSERT_EQ(host_self_exe(path, sizeof path, folder, sizeof folder, err, sizeof err), 0) << err;
	size_t path_size = strlen(path) + 1 - r.path_less;
	size_t folder_size = strlen(folder) + 1 - r.folder_less;
	std::string want_path = path, want_folder = folder;
	memset(path, 'p', sizeof path);
	memset(folder, 'f', sizeof folder);
	int got = host_self_exe(path, path_size, folder, folder_size, err, sizeof err);
	if (r.said[0] == '\0') {
		ASSERT_EQ(got, 0) << err;
		EXPECT_EQ(std::string(path), want_path);
		EXPECT_EQ(std::string(folder), want_folder);
		return;
	}
	EXPECT_EQ(got, -1);
	EXPECT_EQ(std::string(err).rfind(r.said, 0), 0u) << err;
	// Nothing is written past the room given.
	EXPECT_EQ(path[path_size], 'p');
	EXPECT_EQ(folder[folder_size], 'f');
}

const Room kRooms[] = {
	{"both_just_fit", 0, 0, ""},
	{"path_one_short", 1, 0, "program path too long: /"},
	{"folder_one_short", 0, 1, "program folder path too long: /"},
};

INSTANTIATE_TEST_SUITE_P(Buffers, SelfExeRoom, ::testing::ValuesIn(kRooms),
			 [](const ::testing::TestParamInfo<Room> &p) { return std::string(p.param.label); });

}  // namespace
