// The report reader's syncs: the agent's own records that say when every
// report before them is read. Those it waits for leave no line; one of its
// type that it does not await (a number already seen, one never sent, or no
// number at all) is discarded with a line, like any other refused record.
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "diagmond_helpers.h"
#include "report_reader.h"
#include "test_support.h"

namespace agent_test {
namespace {

int count_lines(const Suite &suite, const std::string &text)
{
	int n = 0;
	for (const std::string &line : log_lines(suite))
		n += line.find(text) != std::string::npos;
	return n;
}

TEST(ReportSync, OnlyTheAwaitedSyncsLeaveNoLine)
{
	Suite suite(kTestPrograms);
	suite.option_file("one.tvopt", "reporter 0 4 Diagnostic.reporter.1 12/23/26 10:00:00 reporter dev INFO: one\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// A run syncs with the reader after each test and at its end.
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run, 0 failed", 1, 20s)) << suite.log();
	const std::string discarded = "discarded report record";
	EXPECT_EQ(count_lines(suite, discarded), 0) << suite.log();

	const std::string cases[] = {"1", "2", "3", "99999999", "0", "", "1x", "18446744073709551617"};
	int n = 0;
	for (const std::string &text : cases) {
		agent.report(REPORT_SYNC_TYPE, text);
		// A report after it: once that is in the log, the sync was handled.
		std::string after = "Diagnostic.sync." + std::to_string(n) + " after";
		agent.report(4, after);
		ASSERT_TRUE(suite.log_has(after + "\n")) << suite.log();
		n++;
		EXPECT_EQ(count_lines(suite, discarded), n) << "sync \"" << text << "\"\n" << suite.log();
	}
	// The agent's own syncs still work and stay silent.
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run, 0 failed", 2, 20s)) << suite.log();
	EXPECT_EQ(count_lines(suite, discarded), n) << suite.log();
	EXPECT_EQ(count_lines(suite, "may be missing from its results"), 0) << suite.log();
	EXPECT_EQ(count_lines(suite, "may miss reports"), 0) << suite.log();
}

}  // namespace
}  // namespace agent_test
