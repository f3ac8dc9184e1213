// Held reports: kept while the display grab asks for it, released newest
// first, at most 100, and safe against a release running on another thread.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <set>
#include <string>
#include <thread>

#include "libtest.h"
#include "library_fixture.h"
#include "report_queue.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Returns what follows the first ": ". The colons in the time stamp are followed by digits, so
// "... 10:20:30 demo d INFO: A\n" gives "A\n". A line without the separator comes back whole.
std::string text_after_type(const std::string &line)
{
	size_t at = line.find(": ");
	return at == std::string::npos ? line : line.substr(at + 2);
}

TEST(HeldReports, StandAloneThreeHeldAreWrittenNewestFirstAtReleaseAndNotBefore)
{
	ts::ProcessResult r = ts::run_in_child([] {
		xgrab_lock = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "A");
		kiv_message(0, KIV_WARNING, nullptr, 0, "B");
		kiv_message(0, KIV_ERROR, nullptr, 0, "C");
		// The markers go to the same stream as the reports, so their place among the lines shows
		// when each report was written.
		fprintf(stderr, "--- release %d\n", msgsave_count);
		release_saved_msg();
		fprintf(stderr, "--- count %d\n", msgsave_count);
		// A release with nothing held must write nothing; any repeat would break the count of five
		// lines below.
		release_saved_msg();
	});
	ASSERT_TRUE(r.exited);
	std::vector<std::string> lines = lt::lines_of(r.err);
	ASSERT_EQ(lines.size(), 5u) << r.err;
	EXPECT_EQ(lines[0], "--- release 3\n");
	EXPECT_EQ(text_after_type(lines[1]), "C\n");
	EXPECT_EQ(text_after_type(lines[2]), "B\n");
	EXPECT_EQ(text_after_type(lines[3]), "A\n");
	EXPECT_EQ(lines[4], "--- count 0\n");
}

// Gives each test its own key file and queue, and runs the body as a program under the suite. The
// names keep their defaults, since nothing here sets them.
class SuiteHeld : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	ts::OwnedQueue reports{keyfile.path(), 'A'};

	ts::ProcessResult in_child(const std::function<void()> &body)
	{
		return ts::run_in_child([&] {
			keyfile.export_to_environment();
			exec_by_kiv = -1;
			body();
		});
	}
};

TEST_F(SuiteHeld, LocalUserInterfaceHoldsAndReleaseSendsNewestFirst)
{
	ts::ProcessResult r = in_child([] {
		xgrab_lock = -1;
		// Under the suite the grab alone does not hold reports; the user interface must be local
		// as well. RemoteUserInterfaceHoldsNothing leaves this setting out and expects direct
		// delivery.
		kivui_is_local = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "A");
		kiv_message(0, KIV_INFO, nullptr, 0, "B");
		kiv_message(0, KIV_ERROR, nullptr, 0, "C");
		printf("%d", msgsave_count);
		fflush(stdout);
		// The test reads the queue now: nothing has arrived yet.
		sleep(0);
		release_saved_msg();
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, "3");
	std::vector<ts::QueueMessage> got = reports.drain();
	ASSERT_EQ(got.size(), 3u);
	// The type is held along with the text: the ERROR report was sent last and arrives first,
	// still as an ERROR.
	EXPECT_EQ(got[0].type, KIV_ERROR);
	EXPECT_EQ(text_after_type(got[0].text), "C\n");
	EXPECT_EQ(text_after_type(got[1].text), "B\n");
	EXPECT_EQ(text_after_type(got[2].text), "A\n");
}

TEST_F(SuiteHeld, RemoteUserInterfaceHoldsNothing)
{
	ts::ProcessResult r = in_child([] {
		xgrab_lock = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "direct");
		printf("%d", msgsave_count);
	});
	EXPECT_EQ(r.out, "0");
	EXPECT_EQ(reports.drain().size(), 1u);
}

TEST_F(SuiteHeld, ReportsAfterTheGrabGoAtOnceWhileEarlierOnesWait)
{
	ts::ProcessResult r = in_child([] {
		xgrab_lock = -1;
		kivui_is_local = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "early");
		// Ending the grab does not release anything by itself. "early" stays held, which the count
		// of 1 shows, and without a release it does not reach the queue.
		xgrab_lock = 0;
		kiv_message(0, KIV_INFO, nullptr, 0, "late");
		printf("%d", msgsave_count);
		fflush(stdout);
	});
	EXPECT_EQ(r.out, "1");
	std::vector<ts::QueueMessage> got = reports.drain();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(text_after_type(got[0].text), "late\n");
}

TEST_F(SuiteHeld, TheHundredAndFirstIsDropped)
{
	ts::ProcessResult r = in_child([] {
		xgrab_lock = -1;
		kivui_is_local = -1;
		// The loop sends "held 0" to "held 100". With 100 places taken, the newest report is the
		// one that is lost, so the release starts at "held 99" and ends at "held 0".
		for (int i = 0; i < 101; i++)
			kiv_message(0, KIV_INFO, nullptr, 0, "held %d", i);
		printf("%d", msgsave_count);
		fflush(stdout);
		release_saved_msg();
	});
	EXPECT_EQ(r.out, "100");
	std::vector<ts::QueueMessage> got = reports.drain();
	ASSERT_EQ(got.size(), 100u);
	EXPECT_EQ(text_after_type(got.front().text), "held 99\n");
	EXPECT_EQ(text_after_type(got.back().text), "held 0\n");
}

TEST_F(SuiteHeld, FullQueueAtReleaseFailsAtOnceWith6050)
{
	// Fill the queue to its byte limit first.
	struct msqid_ds ds;
	ASSERT_EQ(msgctl(reports.id(), IPC_STAT, &ds), 0);
	std::string filler(4096, 'f');
	// Adds fillers as long as a whole one fits: with a limit of 16384 bytes, four of 4096 leave no
	// room for a report.
	for (size_t used = 0; used + filler.size() <= ds.msg_qbytes; used += filler.size())
		reports.send(1, filler);
	ts::ProcessResult r = in_child([] {
		xgrab_lock = -1;
		kivui_is_local = -1;
		snprintf(device_name_buf, sizeof device_name_buf, "/dev/es/ses0");
		kiv_message(0, KIV_INFO, nullptr, 0, "A");
		release_saved_msg();
		// Must not be reached: the release does not wait for room in the queue but ends the
		// process with status 97.
		printf("returned");
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 97);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Diagnostic.libtest.6050 ERROR: funcation msgsnd(/dev/es/ses0,unknown_test): IPC message "
			 "not sent (Resource temporarily unavailable).\n");
}

TEST_F(SuiteHeld, ReleaseOnAnotherThreadDeliversEachHeldReportOnce)
{
	// 4 times 20 is 80, below the limit of 100, so no report may be missing even if the releaser
	// does not run until the end.
	constexpr int kProducers = 4, kEach = 20;	// never more than 100 held
	// The outcome depends on how the threads happen to interleave, so the run is repeated, each
	// time in a fresh child.
	for (int round = 0; round < 30; round++) {
		ts::ProcessResult r = in_child([] {
			xgrab_lock = -1;
			kivui_is_local = -1;
			std::atomic<int> running{kProducers};
			std::thread releaser([&] {
				while (running.load() > 0)
					release_saved_msg();
			});
			std::vector<std::thread> producers;
			for (int p = 0; p < kProducers; p++)
				producers.emplace_back([&, p] {
					for (int i = 0; i < kEach; i++)
						kiv_message(0, KIV_INFO, nullptr, 0, "p%d-%d", p, i);
					// Lowered after the producer's last report, so the releaser keeps running
					// while reports can still be added.
					running--;
				});
			for (std::thread &t : producers)
				t.join();
			releaser.join();
			// A report may be held after the releaser's last pass; this call, made with no other
			// thread left, picks it up.
			release_saved_msg();
			printf("%d", msgsave_count);
		});
		ASSERT_TRUE(r.exited) << r.err;
		ASSERT_EQ(r.out, "0");
		std::set<std::string> seen;
		// insert returns false for a text already seen, which means the report was delivered
		// twice. The size check below then finds the ones that were lost.
		for (const ts::QueueMessage &m : reports.drain())
			ASSERT_TRUE(seen.insert(text_after_type(m.text)).second) << "twice: " << m.text;
		ASSERT_EQ(seen.size(), (size_t)kProducers * kEach);
	}
}

}  // namespace
