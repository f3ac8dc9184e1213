// The results folder is found by its path at each run's start, as kivcmd
// finds it: a folder that an operator moved away (and made again, or not)
// while the agent ran gets the next run's stream, and one put there that the
// agent may not trust gets none.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

struct FolderCase {
	const char *what;
	// Puts something in the place of the folder at path, moved to old.
	std::function<void(const std::string &path, const std::string &old)> replace;
	bool stream;	// the second run has its stream in the folder at path
};

// Starts pass.tvopt and waits for its end; its run id.
std::string one_run(const Suite &suite, const Agent &agent, int nth)
{
	EXPECT_EQ(agent.command("load pass.tvopt"), "OK loaded 1 tests from pass.tvopt");
	EXPECT_EQ(agent.command("start"), "DONE started 1 tests");
	EXPECT_TRUE(suite.log_has("run ended: ", nth)) << suite.log();
	std::vector<std::string> ids = run_ids(suite);
	return ids.size() == (size_t)nth ? ids.back() : "";
}

TEST(ResultsFolder, IsFoundByItsPathAtEachRunsStart)
{
	const FolderCase kCases[] = {
		{"moved away and made again",
		 [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
			 ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
		 },
		 true},
		{"moved away", [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
		 },
		 true},
		{"a link to the old folder",
		 [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
			 ASSERT_EQ(symlink(old.c_str(), path.c_str()), 0);
		 },
		 false},
		{"a folder others can write",
		 [](const std::string &path, const std::string &old) {
			 ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
			 ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
			 ASSERT_EQ(chmod(path.c_str(), 0777), 0);
		 },
		 false},
	};
	for (const FolderCase &c : kCases) {
		SCOPED_TRACE(c.what);
		Suite suite({"diagmond", "reporter", "kivcmd"});
		suite.option_file("pass.tvopt", "reporter 0\n");
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		const std::string folder = suite.logdir + "/results", old = suite.logdir + "/results.old";

		std::string first = one_run(suite, agent, 1);
		ASSERT_FALSE(first.empty());
		ASSERT_TRUE(file_exists(stream_path(suite, first)));
		ASSERT_NO_FATAL_FAILURE(c.replace(folder, old));
		std::string second = one_run(suite, agent, 2);
		ASSERT_FALSE(second.empty());

		// Nothing of the second run goes to the folder moved away.
		EXPECT_FALSE(file_exists(old + "/" + second + ".jsonl"));
		EXPECT_TRUE(file_exists(old + "/" + first + ".jsonl"));
		ts::ProcessResult waited = kivcmd(suite, {"wait", "--timeout", "10"});
		ts::ProcessResult shown = kivcmd(suite, {"results"});
		if (c.stream) {
			struct stat st;
			EXPECT_TRUE(lstat(stream_path(suite, second).c_str(), &st) == 0 && S_ISREG(st.st_mode));
			EXPECT_TRUE(suite.log_has("results folder " + folder + " is another than before"));
			EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
			EXPECT_NE(waited.out.find("run " + second + " (pass.tvopt): PASS"), std::string::npos)
				<< waited.out << waited.err;
			EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
			EXPECT_NE(shown.out.find("run " + second + " (pass.tvopt): PASS"), std::string::npos)
				<< shown.out << shown.err;
		} else {
			EXPECT_TRUE(suite.log_has("run " + second + " has no results stream: ")) << suite.log();
			EXPECT_EQ(waited.exit_code, 2) << waited.out << waited.err;
			EXPECT_NE(waited.err.find("run " + second + " has no results stream"), std::string::npos)
				<< waited.err;
			EXPECT_EQ(shown.exit_code, 4) << shown.out << shown.err;
		}
		ts::ProcessResult r = agent.stop();
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
	}
}

}  // namespace
}  // namespace agent_test
