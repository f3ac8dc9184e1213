// Facts about the host: the serial number's family and architecture codes and
// the processors online, checked against the kernel's own files and calls.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host_utils.h"
#include "libtest.h"
#include "platform.h"
#include "test_support.h"

namespace {

// The processors named by a kernel list such as "0-3,8", read independently
// of the library.
std::set<int> parse_cpu_list(const std::string &text)
{
	std::set<int> ids;
	std::stringstream items(text);
	std::string item;
	while (std::getline(items, item, ',')) {
		// The kernel's lists end in a newline, so an empty list reads as "\n". std::stoi throws on
		// an item without digits, so such an item is passed over. A newline after a number does no
		// harm: "8\n" reads as 8.
		if (item.empty() || item == "\n")
			continue;
		size_t dash = item.find('-');
		// For "0-3" the dash is at 1, giving 0 and 3. For "8" dash is npos, substr takes the whole
		// item, and first and last are both 8.
		int first = std::stoi(item.substr(0, dash));
		int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
		for (int id = first; id <= last; id++)
			ids.insert(id);
	}
	return ids;
}

TEST(PlatformCpuList, FindsAnIdInRangesAndSingles)
{
	// A malformed item holds no id, even one it names: "0-x" does not hold 0, and a range whose
	// end overflows does not hold its start.
	const struct {
		const char *list;
		int id;
		int expected;
	} cases[] = {
		{"0-14\n", 0, 1},	  {"0-14\n", 14, 1},	   {"0-14\n", 15, 0},	    {"0,2-5,7\n", 1, 0},
		{"0,2-5,7\n", 2, 1},	  {"0,2-5,7\n", 5, 1},	   {"0,2-5,7\n", 6, 0},	    {"0,2-5,7\n", 7, 1},
		{"0-3,8,10-11\n", 11, 1}, {"0-3,8,10-11\n", 9, 0}, {"3", 3, 1},		    {"3\n", 0, 0},
		{"", 0, 0},		  {"\n", 0, 0},		   {"0-x\n", 0, 0},	    {"5-3\n", 4, 0},
		{"0-14\n", -1, 0},	  {"a\n", 0, 0},	   {"1-99999999999999999999\n", 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(platform_cpu_list_has(c.list, c.id), c.expected)
			<< "list \"" << c.list << "\" id " << c.id;
	EXPECT_EQ(platform_cpu_list_has(nullptr, 0), 0);
}

TEST(ProcessorState, FollowsTheKernelsOnlineAndPresentLists)
{
	std::string online_text = ts::read_file("/sys/devices/system/cpu/online");
	std::string present_text = ts::read_file("/sys/devices/system/cpu/present");
	ASSERT_FALSE(online_text.empty()) << "the host shows no list of online processors";
	std::set<int> online = parse_cpu_list(online_text);
	std::set<int> present = parse_cpu_list(present_text);
	// An online processor is in the present list too, so the online list is asked first. Ids past
	// the host's last processor cover the absent state.
	for (int id = 0; id < 300; id++) {
		enum platform_cpu_state expected = online.count(id)    ? PLATFORM_CPU_ONLINE
						   : present.count(id) ? PLATFORM_CPU_OFFLINE
								       : PLATFORM_CPU_ABSENT;
		EXPECT_EQ(platform_processor_state(id), expected) << "processor " << id;
	}
}

TEST(GetProcessorsMask, HasADigitPerProcessorFromTheHighestOnline)
{
	std::set<int> online = parse_cpu_list(ts::read_file("/sys/devices/system/cpu/online"));
	ASSERT_FALSE(online.empty());
	// Zeros are added only once a '1' stands, so processors 0 and 2 online give "101", without
	// leading zeros.
	std::string expected;
	for (int id = 255; id >= 0; id--)
		if (online.count(id))
			expected += '1';
		else if (!expected.empty())
			expected += '0';
	char *first = get_processors_mask();
	EXPECT_EQ(std::string(first), expected) << "online list " << ts::read_file("/sys/devices/system/cpu/online");
	// One buffer, overwritten by each call.
	EXPECT_EQ(get_processors_mask(), first);
}

TEST(GetNumberProcessors, IsTheSystemsOnlineCount)
{
	EXPECT_EQ(get_number_processors(), sysconf(_SC_NPROCESSORS_ONLN));
	EXPECT_GE(get_number_processors(), 1);
}

TEST(HwSerial, IsTheHostIdAsUnsignedDecimal)
{
	char text[256];
	ASSERT_EQ(platform_hw_serial(text, sizeof text), 0);
	EXPECT_EQ(std::string(text), std::to_string((uint32_t)gethostid()));

	// A buffer that cannot hold the number is a failure, not a cut number.
	char small[2] = "x";
	std::string full = std::to_string((uint32_t)gethostid());
	// Two bytes hold one digit and the terminator, so the failure is expected only for a host id
	// of two digits or more.
	if (full.size() >= sizeof small) {
		EXPECT_EQ(platform_hw_serial(small, sizeof small), -1);
		// The buffer began as "x", so an empty text shows that the failing call cleared it.
		EXPECT_EQ(std::string(small), "");
	}
	EXPECT_EQ(platform_hw_serial(small, 0), -1);
}

TEST(OrvCpu, IsTheTopByteOfTheHostIdAndOrvArchItsCode)
{
	// gethostid returns a signed long. Cut to 32 unsigned bits first, the shift gives 0 to 255: a
	// host id of 0x80000000 gives 128, never a negative family.
	int family = (int)((uint32_t)gethostid() >> 24);
	EXPECT_EQ(orv_cpu(), family);
	EXPECT_EQ(orv_arch(), orv_arch_code((unsigned)family));
}

}  // namespace
