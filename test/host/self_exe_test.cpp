// host_self_exe: the running program's path and folder into the caller's
// buffers, and what it says when they are too small.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "self_exe.h"
#include "test_support.h"

namespace {

// A chain of folders inside `top` whose path (from /) is about `length`
// characters, holding a copy of the probe. The path may be longer than a
// path the kernel takes, so it is made, entered and removed through folder
// descriptors, never by its name.
class DeepProbe {
public:
	DeepProbe(const std::string &top, size_t length) : path_(top)
	{
		int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd == -1)
			return;
		fds_.push_back(fd);
		const size_t kPart = 200;
		const std::string probe = "/probe";
		while (path_.size() + probe.size() < length) {
			// Each part takes its length and a '/'; a room of one would
			// leave a part of no characters, so none is left.
			size_t room = length - path_.size() - probe.size();
			size_t take = room - 1 <= kPart ? room - 1 : room - 1 - kPart == 1 ? kPart - 1 : kPart;
			if (take == 0)
				return;
			std::string part(take, 'd');
			if (mkdirat(fds_.back(), part.c_str(), 0700) != 0)
				return;
			int next = openat(fds_.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (next == -1)
				return;
			parts_.push_back(part);
			fds_.push_back(next);
			path_ += "/" + part;
		}
		std::string program = ts::read_file(HOST_SELF_EXE_PROBE);
		int out = openat(fds_.back(), "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
		if (out == -1)
			return;
		copied_ = !program.empty() && write(out, program.data(), program.size()) == (ssize_t)program.size();
		close(out);
	}
	~DeepProbe()
	{
		if (fds_.empty())
			return;
		unlinkat(fds_.back(), "probe", 0);
		for (size_t i = parts_.size(); i > 0; i--)
			unlinkat(fds_[i - 1], parts_[i - 1].c_str(), AT_REMOVEDIR);
		for (int fd : fds_)
			close(fd);
	}
	DeepProbe(const DeepProbe &) = delete;
	DeepProbe &operator=(const DeepProbe &) = delete;

	bool ready() const { return copied_; }
	// The folder that holds the probe.
	const std::string &folder() const { return path_; }

	// Runs the probe from its folder by a relative name.
	ts::ProcessResult run() const
	{
		int folder_fd = fds_.back();
		return ts::run_in_child([folder_fd] {
			if (fchdir(folder_fd) != 0)
				_exit(126);
			char name[] = "./probe";
			char *const argv[] = {name, nullptr};
			execv(name, argv);
			_exit(127);
		});
	}

private:
	std::string path_;
	std::vector<std::string> parts_;
	std::vector<int> fds_;
	bool copied_ = false;
};

struct Depth {
	const char *label;
	size_t length;	// of the probe's path
	bool found;	// host_self_exe gives it back; else it says readlink failed
};

void PrintTo(const Depth &d, std::ostream *os)
{
	*os << d.label;
}

class SelfExeDepth : public ::testing::TestWithParam<Depth> {};

TEST_P(SelfExeDepth, GivesALongPathWholeOrNone)
{
	const Depth &d = GetParam();
	ts::TempDir top;
	DeepProbe probe(top.path(), d.length);
	ASSERT_TRUE(probe.ready());
	ASSERT_EQ(probe.folder().size() + strlen("/probe"), d.length);
	ts::ProcessResult r = probe.run();
	ASSERT_TRUE(r.exited) << r.err;
	if (d.found) {
		EXPECT_EQ(r.exit_code, 0) << r.out;
		EXPECT_EQ(r.out, "path=" + probe.folder() + "/probe\nfolder=" + probe.folder() + "\n");
	} else {
		EXPECT_EQ(r.exit_code, 1) << r.out;
		EXPECT_EQ(r.out.rfind("error=readlink /proc/self/exe: ", 0), 0u) << r.out;
	}
}

// PATH_MAX counts the name's end: 4095 characters is the longest name.
const Depth kDepths[] = {
	{"well_within", 3000, true},
	{"longest_name", PATH_MAX - 1, true},
	{"one_past_the_longest", PATH_MAX, false},
	{"far_past", 2 * PATH_MAX, false},
};

INSTANTIATE_TEST_SUITE_P(Folders, SelfExeDepth, ::testing::ValuesIn(kDepths),
			 [](const ::testing::TestParamInfo<Depth> &p) { return std::string(p.param.label); });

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
