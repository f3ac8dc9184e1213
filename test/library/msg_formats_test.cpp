// Registered reference formats: lookup by number, later tables win, and a
// number that no table names has none.
#include <gtest/gtest.h>

#include "libtest.h"
#include "msg_formats.h"

TEST(MsgFormats, LaterTableWinsAndUnknownNumbersHaveNone)
{
	static const kiv_msg_format first[] = {{10, "%d"}, {11, "%s"}};
	static const kiv_msg_format second[] = {{11, "%s %d"}, {12, nullptr}};
	kiv_register_msg_formats(first, 2);
	kiv_register_msg_formats(second, 2);
	kiv_register_msg_formats(nullptr, 3);
	EXPECT_STREQ(registered_msg_format(10), "%d");
	EXPECT_STREQ(registered_msg_format(11), "%s %d");
	EXPECT_EQ(registered_msg_format(12), nullptr);
	EXPECT_EQ(registered_msg_format(13), nullptr);
}
