// msleep pauses at least as long as asked, also for a second and more, whose
// microsecond count would not fit select's field. Only the lower bound is
// checked: how much longer the host lets it sleep is not this unit's concern.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "libtest.h"

namespace {

using Clock = std::chrono::steady_clock;

class MsleepTest : public ::testing::TestWithParam<int> {};

TEST_P(MsleepTest, PausesAtLeastAsLongAsAsked)
{
	int ms = GetParam();
	Clock::time_point start = Clock::now();
	EXPECT_EQ(msleep(ms), 0);
	EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
}

INSTANTIATE_TEST_SUITE_P(Durations, MsleepTest, ::testing::Values(0, 250, 1500),
			 [](const ::testing::TestParamInfo<int> &p) { return std::to_string(p.param) + "ms"; });

TEST(Msleep, NegativeDurationIsNoPause)
{
	EXPECT_EQ(msleep(-1), 0);
	EXPECT_EQ(msleep(-2000), 0);
}

}  // namespace
