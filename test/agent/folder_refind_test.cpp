// A folder found again by its path, as the results writer and the metrics
// file find theirs: on real folders in a temporary one, the descriptor held
// follows a folder put in the place of the old one and stays when the one
// there now cannot be opened.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "safe_files.h"
#include "test_support.h"

namespace {

// The callers' openers refuse a link; this one does so too, and no more.
int open_plain(const char *path, char *err, size_t errlen)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		snprintf(err, errlen, "open %s: %s", path, strerror(errno));
	return fd;
}

bool same_file(int fd, const std::string &path)
{
	struct stat a, b;
	return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct RefindCase {
	const char *what;
	// Changes what lies at path (the folder that was opened), with dir a
	// temporary folder to move things to; false: the case cannot be made here
	// (skip says why).
	std::function<bool(const ts::TempDir &dir, const std::string &path, std::string *skip)> change;
	int rc;			// what safe_folder_refind returns
	const char *err;	// a part of err, when rc is -1
};

class FolderRefind : public ::testing::TestWithParam<RefindCase> {};

// Whatever a case mounted on path goes, also when the case fails.
struct Unmount {
	std::string path;
	~Unmount() { umount2(path.c_str(), MNT_DETACH); }
};

TEST_P(FolderRefind, TheDescriptorFollowsTheFolderAtThePath)
{
	const RefindCase &c = GetParam();
	ts::TempDir dir;
	std::string path = dir.mkdir("folder");
	Unmount unmount{path};
	int held = open_plain(path.c_str(), nullptr, 0);
	ASSERT_NE(held, -1) << strerror(errno);
	struct stat first;
	ASSERT_EQ(fstat(held, &first), 0);
	std::string skip;
	if (!c.change(dir, path, &skip)) {
		close(held);
		GTEST_SKIP() << skip;
	}
	int fd = held;
	char err[512] = "";
	EXPECT_EQ(safe_folder_refind(path.c_str(), open_plain, &fd, err, sizeof err), c.rc) << c.what << ": " << err;
	struct stat now;
	ASSERT_EQ(fstat(fd, &now), 0) << c.what;
	if (c.rc == 1) {
		EXPECT_NE(fd, held) << c.what;
		EXPECT_TRUE(same_file(fd, path)) << c.what;
		// The one before is closed.
		EXPECT_EQ(fcntl(held, F_GETFD), -1) << c.what;
		EXPECT_FALSE(now.st_dev == first.st_dev && now.st_ino == first.st_ino) << c.what;
	} else {
		EXPECT_EQ(fd, held) << c.what;
		EXPECT_TRUE(now.st_dev == first.st_dev && now.st_ino == first.st_ino) << c.what;
	}
	if (c.rc == -1) {
		EXPECT_NE(strstr(err, c.err), nullptr) << c.what << ": " << err;
	}
	close(fd);
}

const RefindCase kRefindCases[] = {
	{"the same folder", [](const ts::TempDir &, const std::string &, std::string *) { return true; }, 0, ""},
	{"moved away and made again",
	 [](const ts::TempDir &dir, const std::string &path, std::string *) {
		 return rename(path.c_str(), dir.file("moved").c_str()) == 0 && mkdir(path.c_str(), 0755) == 0;
	 },
	 1, ""},
	{"mounted over",
	 [](const ts::TempDir &, const std::string &path, std::string *skip) {
		 if (mount("tolvar-test", path.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
			 return true;
		 *skip = std::string("mount tmpfs on ") + path + ": " + strerror(errno);
		 return false;
	 },
	 1, ""},
	{"moved away, nothing there",
	 [](const ts::TempDir &dir, const std::string &path, std::string *) {
		 return rename(path.c_str(), dir.file("moved").c_str()) == 0;
	 },
	 -1, "No such file or directory"},
	{"a link in its place",
	 [](const ts::TempDir &dir, const std::string &path, std::string *) {
		 return rename(path.c_str(), dir.file("moved").c_str()) == 0 &&
			symlink(dir.file("moved").c_str(), path.c_str()) == 0;
	 },
	 -1, "open "},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderRefind, ::testing::ValuesIn(kRefindCases),
			 [](const ::testing::TestParamInfo<RefindCase> &param) {
				 // "moved away and made again": MovedAwayAndMadeAgain
				 std::string name;
				 bool word = true;
				 for (const char *p = param.param.what; *p != '\0'; p++) {
					 if (!isalnum((unsigned char)*p)) {
						 word = true;
						 continue;
					 }
					 name += word ? (char)toupper((unsigned char)*p) : *p;
					 word = false;
				 }
				 return name;
			 });

}  // namespace
