// The firmware property "system-report": on this host as it is, and on device
// trees built for the test in a private mount namespace.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host_fields.h"
#include "host_utils.h"
#include "libtest.h"
#include "test_support.h"

namespace {

// The order matters: the first of these that exists decides the result, even when it cannot be
// used, and the second is then not tried.
const char *const kTreeFolders[] = {"/proc/device-tree", "/sys/firmware/devicetree/base"};

// The cast keeps bytes from 0x80 up from being sign-extended: where char is signed, 0xe9 would
// print as ffffffe9 and be cut to "ff" by the three-byte buffer.
std::string hex(const char *data, size_t len)
{
	std::string out;
	char digits[3];
	for (size_t i = 0; i < len; i++) {
		snprintf(digits, sizeof digits, "%02x", (unsigned char)data[i]);
		out += digits;
	}
	return out;
}

// Runs prp_avail and prints what it left: "result=", "size=", "value=" (hex
// of the bytes the size field claims), "fd_before=", "fd_closed=".
void report_prp_avail()
{
	int fd_before = fd;
	int result = prp_avail();
	// The library may leave the old number in fd after closing it, so a number that fcntl rejects
	// with EBADF counts as closed just like -1.
	bool closed = fd == -1 || (fcntl(fd, F_GETFD) == -1 && errno == EBADF);
	// A size field larger than the value area is taken as 0 here, so the dump cannot read past the
	// array; the field itself is still printed as it stands.
	size_t size = oppbuf.oprom_size <= KIV_PROP_VALUE_SIZE ? oppbuf.oprom_size : 0;
	printf("result=%d\nsize=%u\nvalue=%s\nfd_before=%d\nfd=%d\nfd_closed=%d\n", result,
	       (unsigned)oppbuf.oprom_size, result == 0 ? hex(get_prp(), size).c_str() : "", fd_before, fd,
	       closed ? 1 : 0);
	fflush(stdout);
}

// Works out the expected result from the file system alone and compares. -1 means no tree, -2 a
// root that is not a readable folder, -3 no value for the property, 0 a value.
TEST(PrpAvail, MatchesThisHostsDeviceTree)
{
	// What the host has, looked at without the library.
	int expected = -1;
	std::string value;
	for (const char *folder : kTreeFolders) {
		struct stat st;
		if (stat(folder, &st) != 0)
			continue;
		std::string property = std::string(folder) + "/system-report";
		if (!S_ISDIR(st.st_mode) || access(folder, R_OK | X_OK) != 0) {
			expected = -2;
		} else {
			// The library hands out at most KIV_PROP_VALUE_SIZE bytes, so the expected value is
			// cut in the same way. An empty value counts as no property.
			value = ts::read_file(property).substr(0, KIV_PROP_VALUE_SIZE);
			expected = value.empty() ? -3 : 0;
		}
		break;
	}

	ts::ProcessResult r = ts::run_in_child(report_prp_avail);
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["result"], std::to_string(expected)) << r.out;
	EXPECT_EQ(got["fd_before"], "-1");
	EXPECT_EQ(got["fd_closed"], "1");
	// With no tree nothing is opened and fd stays -1. In the other cases it keeps the number of
	// the descriptor that has been closed.
	if (expected == -1)
		EXPECT_EQ(got["fd"], "-1");
	else
		EXPECT_NE(got["fd"], "-1");
	if (expected == 0) {
		EXPECT_EQ(got["size"], std::to_string(value.size()));
		EXPECT_EQ(got["value"], hex(value.data(), value.size()));
	}
}

enum class Tree { none, root_is_file, no_property, empty_property, property_is_node, value };

struct TreeCase {
	const char *name;
	Tree tree;
	std::string property;	// the value written for Tree::value
	int expected;
	// May be smaller than the property: the test then expects just the first expected_size bytes.
	size_t expected_size;
};

// A failure here is a limit of the host, not of the library, so it becomes a "skip=" line and exit
// status 0, which the parent turns into a skipped test.
void write_file(const std::string &path, const std::string &content)
{
	int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
	if (out == -1 || write(out, content.data(), content.size()) != (ssize_t)content.size()) {
		printf("skip=cannot write %s: %s\n", path.c_str(), strerror(errno));
		// _exit does not flush stdio, so without this the skip line would be lost.
		fflush(stdout);
		_exit(0);
	}
	close(out);
}

// In a child: a mount namespace of its own with an empty /sys/firmware, the
// tree of the case built in it, then prp_avail.
void run_tree_case(const TreeCase &c)
{
	struct stat st;
	// The library looks in /proc/device-tree first, so on a host that has it the tree built below
	// would not be reached.
	if (stat(kTreeFolders[0], &st) == 0) {
		printf("skip=the host has %s, which comes first\n", kTreeFolders[0]);
		return;
	}
	// This needs privileges; an ordinary user gets the skip.
	if (unshare(CLONE_NEWNS) != 0) {
		printf("skip=unshare(CLONE_NEWNS): %s\n", strerror(errno));
		return;
	}
	// Nothing mounted from here on may reach the host's namespace.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		printf("skip=mount MS_PRIVATE: %s\n", strerror(errno));
		return;
	}
	// sysfs does not let folders be made in it, so an empty tmpfs covers /sys/firmware. That also
	// hides a tree of the host's own, which is what Tree::none relies on.
	if (mount("tolvar-test", "/sys/firmware", "tmpfs", 0, "mode=0755") != 0) {
		printf("skip=mount tmpfs on /sys/firmware: %s\n", strerror(errno));
		return;
	}
	const std::string base = kTreeFolders[1];
	if (c.tree != Tree::none && mkdir("/sys/firmware/devicetree", 0755) != 0) {
		printf("skip=mkdir: %s\n", strerror(errno));
		return;
	}
	switch (c.tree) {
	case Tree::none:
		break;
	case Tree::root_is_file:
		// A plain file in the root's place gives the -2 case. Taking away permission bits would
		// not do, as root passes those checks.
		write_file(base, "not a node");
		break;
	default:
		if (mkdir(base.c_str(), 0755) != 0) {
			printf("skip=mkdir %s: %s\n", base.c_str(), strerror(errno));
			return;
		}
		// The explicit length of 11 keeps the zero byte after the ten letters, as text properties
		// have it. The node also has a property other than the one asked for.
		write_file(base + "/model", std::string("test board\0", 11));
		if (c.tree == Tree::empty_property)
			write_file(base + "/system-report", "");
		else if (c.tree == Tree::property_is_node)
			mkdir((base + "/system-report").c_str(), 0755);
		else if (c.tree == Tree::value)
			write_file(base + "/system-report", c.property);
		break;
	}
	report_prp_avail();
}

TEST(PrpAvail, MapsTheDeviceTreeToItsResults)
{
	// 600 bytes are more than the 512 that fit, and the letters repeat every 26, so a cut made at
	// a wrong place shows in the size and a shifted copy shows in the bytes.
	std::string long_value;
	for (int i = 0; i < 600; i++)
		long_value += (char)('a' + i % 26);
	const TreeCase cases[] = {
		{"no tree", Tree::none, "", -1, 0},
		{"root node not readable", Tree::root_is_file, "", -2, 0},
		{"no such property", Tree::no_property, "", -3, 0},
		{"empty property", Tree::empty_property, "", -3, 0},
		{"a child node of that name", Tree::property_is_node, "", -3, 0},
		{"a text value", Tree::value, std::string("board 7\0", 8), 0, 8},
		{"a value of 512 bytes", Tree::value, long_value.substr(0, 512), 0, 512},
		{"a longer value is cut", Tree::value, long_value, 0, 512},
	};
	for (const TreeCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case has its own child, so the mounts and the library's fd and oppbuf from one case
		// do not reach the next.
		ts::ProcessResult r = ts::run_in_child([&] { run_tree_case(c); });
		ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
		auto got = fields(r.out);
		// A skip leaves the whole test, not just this case; the reasons for it lie in the host and
		// would hold for the remaining cases too.
		if (got.count("skip"))
			GTEST_SKIP() << got["skip"];
		EXPECT_EQ(got["result"], std::to_string(c.expected)) << r.out;
		EXPECT_EQ(got["fd_closed"], "1");
		EXPECT_EQ(got["fd"] == "-1", c.expected == -1) << "fd " << got["fd"];
		if (c.expected == 0) {
			EXPECT_EQ(got["size"], std::to_string(c.expected_size));
			EXPECT_EQ(got["value"], hex(c.property.data(), c.expected_size));
		}
	}
}

TEST(GetPrp, IsTheValueAreaAndHoldsZerosBeforeAnyRequest)
{
	EXPECT_EQ(get_prp(), oppbuf.oprom_array);
	// The child inherits an untouched oppbuf, because the tests here call prp_avail in children
	// and not in the test process itself.
	ts::ProcessResult r = ts::run_in_child([] {
		const char *value = get_prp();
		size_t nonzero = 0;
		for (size_t i = 0; i < KIV_PROP_VALUE_SIZE; i++)
			nonzero += value[i] != 0;
		printf("nonzero=%zu\n", nonzero);
	});
	EXPECT_EQ(r.out, "nonzero=0\n");
	// 512 bytes of value and 4 for the size field, with no padding.
	EXPECT_EQ(sizeof oppbuf, 516u);
}

}  // namespace
