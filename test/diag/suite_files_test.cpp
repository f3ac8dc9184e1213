// The suite's option files cpu.tvopt and mem.tvopt and the script cpumem, as
// the kernel's runner reads and runs them from the build tree's suite.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "diag_support.h"
#include "keyfile.h"
#include "runner.h"

namespace {

struct OptionFile {
	const char *file;
	const char *program;
	const char *summary;	// the test's last own report, when it passed
};

void PrintTo(const OptionFile &c, std::ostream *os)
{
	*os << c.file;
}

class SuiteOptionFile : public ::testing::TestWithParam<OptionFile> {};

TEST_P(SuiteOptionFile, HoldsOneTestThatPassesUnderTheRunner)
{
	const OptionFile &c = GetParam();
	auto list = std::make_unique<runner_list>();
	char err[RUNNER_ERR_MAX] = "";
	std::string path = std::string(SUITE_DIR) + "/kiv/options/" + c.file;
	ASSERT_EQ(runner_load(path.c_str(), SUITE_BIN_DIR, list.get(), err, sizeof err), 0) << err;
	ASSERT_EQ(list->count, 1);
	const runner_test &t = list->tests[0];
	EXPECT_EQ(t.limit_s, 60u);
	EXPECT_STREQ(t.argv[0], c.program);

	ts::KeyFile keyfile;
	ts::OwnedQueue reports(keyfile.path(), 'A');
	// The runner hands the test its caller's environment.
	diag::ScopedEnv env(KIV_PIDFILE_ENV, keyfile.path());
	runner_result res = {};
	std::vector<ts::QueueMessage> records = diag::collecting(reports, [&] {
		runner_proc proc;
		if (runner_spawn(&t, SUITE_BIN_DIR, -1, &proc, &res) == 0)
			runner_wait(&proc, &t, -1, &res);
	});
	ASSERT_EQ(res.end, RUNNER_EXITED) << (res.call != nullptr ? res.call : "");
	EXPECT_EQ(res.status, 0);

	ASSERT_GE(records.size(), 3u);
	std::string prefix = std::string("Diagnostic.") + c.program + ".";
	for (const auto &m : records) {
		EXPECT_EQ(m.text.rfind(prefix, 0), 0u) << m.text;
		// Warnings are allowed: cputest warns about processors outside
		// the set that the test binary itself may run in.
		EXPECT_TRUE(m.type == 3 || m.type == 4 || m.type == 7) << m.type << " " << m.text;
	}
	// Its -v shows the start and end; the runner added -s.
	EXPECT_EQ(records.front().text.rfind(prefix + "libtest.301 ", 0), 0u) << records.front().text;
	EXPECT_EQ(records.back().text.rfind(prefix + "libtest.315 ", 0), 0u) << records.back().text;
	EXPECT_NE(records[records.size() - 2].text.find(c.summary), std::string::npos)
		<< records[records.size() - 2].text;
}

INSTANTIATE_TEST_SUITE_P(Files, SuiteOptionFile,
			 ::testing::Values(OptionFile{"cpu.tvopt", "cputest", "in 2 pass(es): 0 wrong answer(s)."},
					   OptionFile{"mem.tvopt", "memtest", "in 1 pass(es): 0 with wrong words."}),
	[](const ::testing::TestParamInfo<OptionFile> &p) { return ts::test_name(p.param.file); });

TEST(SuiteScript, CpumemRunsBothTestsInTurn)
{
	// The kernel runs a script as it runs an option file.
	auto list = std::make_unique<runner_list>();
	char err[RUNNER_ERR_MAX] = "";
	std::string path = std::string(SUITE_DIR) + "/kiv/scripts/cpumem";
	ASSERT_EQ(runner_load(path.c_str(), SUITE_BIN_DIR, list.get(), err, sizeof err), 0) << err;
	ASSERT_EQ(list->count, 2);
	EXPECT_STREQ(list->tests[0].argv[0], "cputest");
	EXPECT_STREQ(list->tests[1].argv[0], "memtest");

	ts::KeyFile keyfile;
	ts::OwnedQueue reports(keyfile.path(), 'A');
	diag::ScopedEnv env(KIV_PIDFILE_ENV, keyfile.path());
	std::vector<ts::QueueMessage> records = diag::collecting(reports, [&] {
		for (int i = 0; i < list->count; i++) {
			runner_proc proc;
			runner_result res = {};
			if (runner_spawn(&list->tests[i], SUITE_BIN_DIR, -1, &proc, &res) == 0)
				runner_wait(&proc, &list->tests[i], -1, &res);
			EXPECT_EQ(res.end, RUNNER_EXITED) << list->tests[i].argv[0];
			EXPECT_EQ(res.status, 0) << list->tests[i].argv[0];
		}
	});

	// Every record of the processor test comes before the first of the
	// memory test, and each ends successfully.
	size_t cpu = 0, mem = 0;
	bool memory_started = false;
	for (const auto &m : records) {
		if (m.text.rfind("Diagnostic.cputest.", 0) == 0) {
			EXPECT_FALSE(memory_started) << m.text;
			cpu++;
		} else if (m.text.rfind("Diagnostic.memtest.", 0) == 0) {
			memory_started = true;
			mem++;
		} else {
			ADD_FAILURE() << m.text;
		}
		EXPECT_TRUE(m.type != 1 && m.type != 2) << m.type << " " << m.text;
	}
	EXPECT_GT(cpu, 2u);
	EXPECT_EQ(mem, 7u);
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records.back().text.rfind("Diagnostic.memtest.libtest.315 ", 0), 0u) << records.back().text;
}

}  // namespace
