// Old result streams go when the agent starts and when a run starts; only
// the agent's own regular files, never through a link, never the running one.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace {

using agent_test::Agent;
using agent_test::file_exists;
using agent_test::Suite;

// Sets the file's times (not following a link) days into the past.
void age(const std::string &path, double days)
{
	struct timespec t[2];
	clock_gettime(CLOCK_REALTIME, &t[0]);
	t[0].tv_sec -= (time_t)(days * 86400);
	t[1] = t[0];
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string stream(const Suite &suite, const std::string &day)
{
	return suite.logdir + "/results/202612" + day + "T000000.000000Z-1.jsonl";
}

TEST(ResultsRetention, OnlyOldStreamsOfTheAgentsOwnGo)
{
	Suite suite({"diagmond", "reporter"});
	suite.option_file("one.tvopt", "reporter 0\n");
	std::filesystem::create_directories(suite.logdir + "/results");
	ASSERT_EQ(chmod(suite.logdir.c_str(), 0755), 0);
	ASSERT_EQ(chmod((suite.logdir + "/results").c_str(), 0755), 0);
	const std::string content = "{\"sequenceNumber\":0}\n";
	struct Planted {
		std::string path;
		double days;
		bool stays;
	};
	std::string outside = suite.dir.write("outside.jsonl", content);
	age(outside, 30);
	std::vector<Planted> planted = {
		{stream(suite, "01"), 30, false},
		{stream(suite, "02"), 3, false},
		{stream(suite, "20"), 1, true},
		{suite.logdir + "/results/link.jsonl", 30, true},
		{suite.logdir + "/results/nobody.jsonl", 30, true},
		{suite.logdir + "/results/notes.txt", 30, true},
		// The newest by name: the one a killed agent may have left open.
		{stream(suite, "22"), 0, true},
	};
	for (const Planted &p : planted) {
		if (p.path.find("link.jsonl") != std::string::npos) {
			ASSERT_EQ(symlink(outside.c_str(), p.path.c_str()), 0);
		} else {
			suite.dir.write(p.path.substr(suite.dir.path().size() + 1), content);
		}
		if (p.path.find("nobody") != std::string::npos) {
			ASSERT_EQ(chown(p.path.c_str(), 65534, 65534), 0);
		}
		age(p.path, p.days);
	}

	{
		Agent agent(suite, {"-O", "results_keep_days=0"});
		ASSERT_TRUE(agent.started());
	}
	struct stat st;
	for (const Planted &p : planted)
		EXPECT_EQ(lstat(p.path.c_str(), &st), 0) << "kept all: " << p.path;

	Agent agent(suite, {"-O", "results_keep_days=2"});
	ASSERT_TRUE(agent.started()) << suite.log();
	EXPECT_TRUE(suite.log_has("2 result streams older than 2 days removed from " + suite.logdir + "/results"));
	for (const Planted &p : planted) {
		EXPECT_EQ(lstat(p.path.c_str(), &st) == 0, p.stays) << p.path;
	}
	EXPECT_TRUE(file_exists(outside));

	// At a run's start too; the running stream is not among them.
	suite.dir.write(stream(suite, "03").substr(suite.dir.path().size() + 1), content);
	age(stream(suite, "03"), 5);
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	EXPECT_TRUE(suite.log_has("1 result streams older than 2 days removed"));
	EXPECT_FALSE(file_exists(stream(suite, "03")));
	std::string status = agent.command("status");
	std::string run = status.substr(status.rfind(' ') + 1);
	EXPECT_TRUE(file_exists(suite.logdir + "/results/" + run + ".jsonl")) << status;
}

}  // namespace
