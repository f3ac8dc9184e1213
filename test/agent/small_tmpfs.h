// A tmpfs of 200 KiB on a suite's log folder, root's and 0755 as the agent
// wants it, that a filler file makes full; unmounted when the object goes
// (after the agent has stopped).
#ifndef TEST_AGENT_SMALL_TMPFS_H
#define TEST_AGENT_SMALL_TMPFS_H

#include <string>

namespace agent_test {

class SmallTmpfs {
public:
	explicit SmallTmpfs(const std::string &folder);
	~SmallTmpfs();
	SmallTmpfs(const SmallTmpfs &) = delete;
	SmallTmpfs &operator=(const SmallTmpfs &) = delete;

	bool mounted() const { return mounted_; }
	const std::string &why() const { return why_; }
	// Takes every free block with a filler file.
	void fill();
	void free_space();

private:
	std::string filler() const { return folder_ + "/filler"; }
	std::string folder_;
	bool mounted_ = false;
	std::string why_;
};

}  // namespace agent_test

#endif
