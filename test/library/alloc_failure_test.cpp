// Allocation failures inside the library. The binary is linked with
// --wrap=malloc, so the test decides which allocation size fails; the library
// itself is the real one.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libtest.h"
#include "library_fixture.h"
#include "msg_catalog.h"
#include "report_delivery.h"
#include "test_support.h"

using namespace std::chrono_literals;

extern "C" void *__real_malloc(size_t size);

namespace {

// Allocations of this size fail (0: none).
size_t g_failing_size = 0;

}  // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	if (g_failing_size != 0 && size == g_failing_size) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(size);
}

namespace {

constexpr size_t kRecordSize = sizeof(report_record);
const char kMallocFailed[] = "ERROR: \"Function malloc failed (Cannot allocate memory).\"\n";

TEST(AllocationFailure, ReportRecordGivesTheErrorReportAndExit9862)
{
	ts::ProcessResult r = ts::run_in_child([] {
		g_failing_size = kRecordSize;
		kiv_message(0, KIV_INFO, nullptr, 0, "lost");
		printf("returned");
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 9862 & 0xff);
	EXPECT_EQ(r.out, "hook clean_up\n");
	EXPECT_EQ(lt::mask_stamps(r.err),
		  std::string("Diagnostic.unknown_test.0 <TS> unknown_test unknown_device ") + kMallocFailed);
}

TEST(AllocationFailure, HeldCopyIsReportedDirectlyWithoutWaitingOnTheDeliveryLock)
{
	ts::ProcessResult r = ts::run_in_child([] {
		xgrab_lock = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "first");	// held
		// The copy of "Diagnostic...: second\n" is the line, its type word and terminator.
		std::string line = "Diagnostic.unknown_test.0 00/00/00 00:00:00 unknown_test unknown_device INFO: second\n";
		g_failing_size = sizeof(long) + line.size() + 1;
		kiv_message(0, KIV_INFO, nullptr, 0, "second");
		printf("returned");
	}, 10s);
	ASSERT_TRUE(r.exited) << "timed out: " << r.timed_out;
	EXPECT_EQ(r.exit_code, 9862 & 0xff);
	// The failure report goes out at once; the held report follows on the
	// way out.
	std::vector<std::string> lines = lt::lines_of(lt::mask_stamps(r.err));
	ASSERT_EQ(lines.size(), 2u) << r.err;
	EXPECT_EQ(lines[0], std::string("Diagnostic.unknown_test.0 <TS> unknown_test unknown_device ") + kMallocFailed);
	EXPECT_EQ(lines[1], "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device INFO: first\n");
}

TEST(AllocationFailure, ProgramMessageEntryIsFatal9880LibraryEntryIsDropped)
{
	ts::ProcessResult program = ts::run_in_child([] {
		g_failing_size = sizeof(int) + 7;	// the entry of "failme": number, text, terminator
		lt::read_msg_text("1 ok\n2 failm\n3 failme\n");
		printf("returned");
	});
	ASSERT_TRUE(program.exited);
	EXPECT_EQ(program.exit_code, 9880 & 0xff);
	EXPECT_EQ(lt::mask_stamps(program.err),
		  "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device FATAL: \"Function malloc failed (Cannot "
		  "allocate memory).\"\n");

	ts::ProcessResult library = ts::run_in_child([] {
		g_failing_size = sizeof(int) + 7;
		lt::read_msg_text("1 ok\n3 failme\n4 after\n", true);
		printf("%d", msgnoL);
	});
	ASSERT_TRUE(library.exited);
	EXPECT_EQ(library.exit_code, 0);
	EXPECT_EQ(library.out, "2");
	EXPECT_EQ(library.err, "");
}

}  // namespace
