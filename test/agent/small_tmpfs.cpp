/*
 * Mounts a tmpfs over a folder so tests can run it out of space and free it again; a failed mount
 * is only recorded for the caller.
 */
#include "small_tmpfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace agent_test {

SmallTmpfs::SmallTmpfs(const std::string &folder) : folder_(folder)
{
	std::filesystem::create_directories(folder_);
	if (mount("kivtest", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=200k,mode=0755") == 0)
		mounted_ = true;
	else
		why_ = std::string("mount tmpfs: ") + strerror(errno);
}

SmallTmpfs::~SmallTmpfs()
{
	// MNT_DETACH lets the unmount succeed even while a file there is open.
	if (mounted_ && umount2(folder_.c_str(), MNT_DETACH) == -1)
		ADD_FAILURE() << "umount " << folder_ << ": " << strerror(errno);
}

void SmallTmpfs::fill()
{
	int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_NE(fd, -1) << "open " << filler() << ": " << strerror(errno);
	std::string block(4096, 'f');
	// Each ENOSPC halves the write, 4096, 2048 down to 1; the loop ends once a single byte is
	// refused.
	for (size_t n = block.size(); n > 0;) {
		ssize_t done = write(fd, block.data(), n);
		if (done == -1 && errno == ENOSPC) {
			n /= 2;	// the last blocks, smaller
			continue;
		}
		ASSERT_GT(done, 0) << "write " << filler() << ": " << strerror(errno);
	}
	close(fd);
}

void SmallTmpfs::free_space()
{
	// Unlinking releases the blocks because fill() closed its descriptor.
	ASSERT_EQ(unlink(filler().c_str()), 0) << strerror(errno);
}

}  // namespace agent_test
