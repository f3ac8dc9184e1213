// Old result streams go when the agent starts and when a run starts, and the
// oldest while they take more than results_keep_mb; only the agent's own
// regular files, never through a link, never the running one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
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

std::string run_of(const std::string &day)
{
	return "202612" + day + "T000000.000000Z-1";
}

// The text of the log line after the last one that holds text, from its
// mark and time stamp on ("" when there is none).
std::string line_after(const Suite &suite, const std::string &text)
{
	std::string log = suite.log();
	size_t at = log.rfind(text);
	if (at == std::string::npos)
		return "";
	size_t from = log.find('\n', at);
	if (from == std::string::npos)
		return "";
	size_t to = log.find('\n', from + 1);
	std::string line = log.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
	// "diagmond: MM/DD/YY HH:MM:SS " before the text.
	const size_t stamp = strlen("diagmond: 12/31/26 23:59:59 ");
	return line.rfind("diagmond: ", 0) == 0 && line.size() > stamp ? line.substr(stamp) : line;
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
		// Any name root puts there: shown escaped in the log.
		{suite.logdir + "/results/odd\x1b\nname.jsonl", 30, false},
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
	const std::string count_line = "3 result streams older than 2 days removed from " + suite.logdir + "/results";
	ASSERT_TRUE(suite.log_has(count_line)) << suite.log();
	// The runs that went, in the order of the folder's listing.
	std::string named = line_after(suite, count_line);
	ASSERT_EQ(named.rfind("removed: ", 0), 0u) << suite.log();
	std::vector<std::string> ids;
	for (size_t at = strlen("removed: "), next; at <= named.size(); at = next + 2) {
		next = named.find(", ", at);
		if (next == std::string::npos)
			next = named.size();
		ids.push_back(named.substr(at, next - at));
	}
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, (std::vector<std::string>{run_of("01"), run_of("02"), "odd\\x1b\\x0aname"})) << named;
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
	EXPECT_TRUE(suite.log_has("1 result stream older than 2 days removed from " + suite.logdir + "/results\n"))
		<< suite.log();
	EXPECT_EQ(line_after(suite, "1 result stream older than 2 days removed"), "removed: " + run_of("03"));
	EXPECT_FALSE(file_exists(stream(suite, "03")));
	std::string status = agent.command("status");
	std::string run = status.substr(status.rfind(' ') + 1);
	EXPECT_TRUE(file_exists(suite.logdir + "/results/" + run + ".jsonl")) << status;
}

// A run's start reads the folder again when others changed it, not when the
// agent's own new stream is the only change: a stream put there with the
// folder's mtime then set back as it was (as a change in the same tick as the
// agent's would leave it) waits; one put there plainly is seen, and so is
// the first with it.
TEST(ResultsRetention, ARunsStartReadsTheFolderAgainOnlyWhenOthersChangedIt)
{
	Suite suite({"diagmond", "reporter"});
	suite.option_file("one.tvopt", "reporter 0\n");
	std::filesystem::create_directories(suite.logdir + "/results");
	ASSERT_EQ(chmod(suite.logdir.c_str(), 0755), 0);
	ASSERT_EQ(chmod((suite.logdir + "/results").c_str(), 0755), 0);
	const std::string folder = suite.logdir + "/results", content = "{\"sequenceNumber\":0}\n";
	Agent agent(suite, {"-O", "results_keep_days=2"});
	ASSERT_TRUE(agent.started()) << suite.log();
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:")) << suite.log();

	struct stat was;
	ASSERT_EQ(stat(folder.c_str(), &was), 0);
	suite.dir.write(stream(suite, "03").substr(suite.dir.path().size() + 1), content);
	age(stream(suite, "03"), 5);
	struct timespec t[2] = {was.st_atim, was.st_mtim};
	ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), t, 0), 0);
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 2)) << suite.log();
	EXPECT_TRUE(file_exists(stream(suite, "03"))) << "the folder was read again: " << suite.log();
	EXPECT_EQ(suite.log().find("older than 2 days removed"), std::string::npos) << suite.log();

	suite.dir.write(stream(suite, "04").substr(suite.dir.path().size() + 1), content);
	age(stream(suite, "04"), 5);
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 3)) << suite.log();
	EXPECT_TRUE(suite.log_has("2 result streams older than 2 days removed from " + folder + "\n")) << suite.log();
	EXPECT_FALSE(file_exists(stream(suite, "03")));
	EXPECT_FALSE(file_exists(stream(suite, "04")));
}

// Streams of 400 KiB, each age_h hours old; the bytes their blocks take.
unsigned long long plant_streams(const Suite &suite, const std::vector<std::pair<std::string, double>> &streams)
{
	unsigned long long bytes = 0;
	for (const auto &[day, age_h] : streams) {
		std::string path = suite.dir.write(stream(suite, day).substr(suite.dir.path().size() + 1),
						   std::string(400 * 1024, 'x'));
		age(path, age_h / 24);
		struct stat st;
		EXPECT_EQ(stat(path.c_str(), &st), 0);
		bytes += (unsigned long long)st.st_blocks * 512;
	}
	return bytes;
}

void make_results_folder(const Suite &suite)
{
	std::filesystem::create_directories(suite.logdir + "/results");
	ASSERT_EQ(chmod(suite.logdir.c_str(), 0755), 0);
	ASSERT_EQ(chmod((suite.logdir + "/results").c_str(), 0755), 0);
}

std::string bound_line(const Suite &suite, int count, unsigned long long bytes, unsigned long keep_mb)
{
	return std::to_string(count) + (count == 1 ? " result stream (" : " result streams (") +
	       std::to_string((bytes + 1023) / 1024) + " KiB) removed from " + suite.logdir +
	       "/results to keep them within results_keep_mb " + std::to_string(keep_mb) + "\n";
}

TEST(ResultsRetention, StreamsOverTheBoundGoOldestFirstAtTheStartAndAtARunsStart)
{
	Suite suite({"diagmond", "reporter"});
	suite.option_file("one.tvopt", "reporter 0\n");
	make_results_folder(suite);
	unsigned long long oldest_bytes = plant_streams(suite, {{"01", 4}, {"02", 3}});
	unsigned long long next_bytes = plant_streams(suite, {{"03", 2}, {"04", 1}});

	{
		Agent agent(suite, {"-O", "results_keep_mb=0"});
		ASSERT_TRUE(agent.started()) << suite.log();
	}
	for (const char *day : {"01", "02", "03", "04"})
		EXPECT_TRUE(file_exists(stream(suite, day))) << "no bound: " << day;
	EXPECT_EQ(suite.log().find("to keep them within"), std::string::npos);
	EXPECT_TRUE(suite.log_has(" results_keep_mb 0 (set: no bound)\n")) << suite.log();

	// 1600 KiB in 1 MiB: the two oldest go.
	Agent agent(suite, {"-O", "results_keep_mb=1"});
	ASSERT_TRUE(agent.started()) << suite.log();
	EXPECT_TRUE(suite.log_has(" results_keep_mb 1 (set)\n")) << suite.log();
	EXPECT_TRUE(suite.log_has(bound_line(suite, 2, oldest_bytes, 1))) << suite.log();
	EXPECT_EQ(line_after(suite, bound_line(suite, 2, oldest_bytes, 1)),
		  "removed: " + run_of("01") + ", " + run_of("02"));
	for (const char *day : {"01", "02"})
		EXPECT_FALSE(file_exists(stream(suite, day))) << day;
	for (const char *day : {"03", "04"})
		EXPECT_TRUE(file_exists(stream(suite, day))) << day;

	// At a run's start too, the new run's stream not among them.
	plant_streams(suite, {{"05", 0.5}, {"06", 0.25}});
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));
	EXPECT_TRUE(suite.log_has(bound_line(suite, 2, next_bytes, 1), oldest_bytes == next_bytes ? 2 : 1)) << suite.log();
	EXPECT_EQ(line_after(suite, bound_line(suite, 2, next_bytes, 1)), "removed: " + run_of("03") + ", " + run_of("04"));
	for (const char *day : {"03", "04"})
		EXPECT_FALSE(file_exists(stream(suite, day))) << day;
	for (const char *day : {"05", "06"})
		EXPECT_TRUE(file_exists(stream(suite, day))) << day;
	std::string status = agent.command("status");
	std::string run = status.substr(status.rfind(' ') + 1);
	EXPECT_TRUE(file_exists(suite.logdir + "/results/" + run + ".jsonl")) << status;
}

// A file system of its own for the results folder, unmounted when it goes.
struct SmallFileSystem {
	std::string path;
	int error = 0;

	SmallFileSystem(const std::string &at, const char *size) : path(at)
	{
		std::string options = std::string("size=") + size + ",mode=0755";
		if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == -1)
			error = errno;
	}
	~SmallFileSystem()
	{
		if (error == 0)
			umount2(path.c_str(), MNT_DETACH);
	}
};

TEST(ResultsRetention, WithoutASettingTheBoundIsATenthOfTheResultsFileSystem)
{
	Suite suite({"diagmond"});
	make_results_folder(suite);
	SmallFileSystem fs(suite.logdir + "/results", "20m");
	if (fs.error != 0)
		GTEST_SKIP() << "mount tmpfs on " << fs.path << ": " << strerror(fs.error);
	struct statvfs vfs;
	ASSERT_EQ(statvfs(fs.path.c_str(), &vfs), 0);
	unsigned long long tenth = (unsigned long long)vfs.f_blocks * vfs.f_frsize / 10 / (1024 * 1024);
	unsigned long keep_mb = (unsigned long)std::max(1ULL, std::min(tenth, 4096ULL));
	ASSERT_EQ(keep_mb, 2ul);
	// 2400 KiB in 2 MiB: the oldest goes.
	unsigned long long oldest_bytes = plant_streams(suite, {{"01", 6}});
	plant_streams(suite, {{"02", 5}, {"03", 4}, {"04", 3}, {"05", 2}, {"06", 1}});
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started()) << suite.log();
		EXPECT_TRUE(suite.log_has(" results_keep_mb 2 (a tenth of the file system)\n")) << suite.log();
		EXPECT_TRUE(suite.log_has(bound_line(suite, 1, oldest_bytes, keep_mb))) << suite.log();
		EXPECT_EQ(line_after(suite, bound_line(suite, 1, oldest_bytes, keep_mb)), "removed: " + run_of("01"));
	}
	EXPECT_FALSE(file_exists(stream(suite, "01")));
	for (const char *day : {"02", "03", "04", "05", "06"})
		EXPECT_TRUE(file_exists(stream(suite, day))) << day;
}

struct RefoundCase {
	const char *name;
	std::vector<std::string> args;	// the agent's options
	std::string start_line;		// the bound the log says at the start
	std::string refound_line;	// and once the folder is on the larger file system ("": none)
	unsigned long keep_mb;		// the bound then in effect
	int removed;			// of the eight streams planted there
};

// The results folder found at a run's start on a file system of 50 MiB, the
// agent having begun on one of 20 MiB: the default is worked out again for
// it (2 MiB, then 5), a setting stays as set.
TEST(ResultsRetention, TheDefaultBoundFollowsTheResultsFolderToAnotherFileSystem)
{
	const std::vector<RefoundCase> cases = {
		{"the default", {}, " results_keep_mb 2 (a tenth of the file system)\n",
		 " results_keep_mb 5 (a tenth of the file system)\n", 5, 0},
		{"a setting", {"-O", "results_keep_mb=3"}, " results_keep_mb 3 (set)\n", "", 3, 1},
	};
	for (const RefoundCase &c : cases) {
		SCOPED_TRACE(c.name);
		Suite suite({"diagmond", "reporter"});
		suite.option_file("one.tvopt", "reporter 0\n");
		make_results_folder(suite);
		SmallFileSystem first(suite.logdir + "/results", "20m");
		if (first.error != 0)
			GTEST_SKIP() << "mount tmpfs on " << first.path << ": " << strerror(first.error);
		std::unique_ptr<SmallFileSystem> second;
		{
			Agent agent(suite, c.args);
			ASSERT_TRUE(agent.started()) << suite.log();
			EXPECT_TRUE(suite.log_has(c.start_line)) << suite.log();

			// 3200 KiB: within 5 MiB, not within 2 or 3.
			second = std::make_unique<SmallFileSystem>(suite.logdir + "/results", "50m");
			ASSERT_EQ(second->error, 0) << strerror(second->error);
			unsigned long long oldest_bytes = plant_streams(suite, {{"01", 8}});
			plant_streams(suite, {{"02", 7}, {"03", 6}, {"04", 5}, {"05", 4}, {"06", 3}, {"07", 2}, {"08", 1}});
			for (int run = 1; run <= 2; run++) {
				ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
				ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
				ASSERT_TRUE(suite.log_has("run ended:", run)) << suite.log();
			}
			const std::string log = suite.log();
			const size_t refound = log.find("results folder " + suite.logdir + "/results is another than before");
			ASSERT_NE(refound, std::string::npos) << log;
			// Said once at the start, and once more for the other file
			// system, after the folder was found there.
			std::regex said(":[0-9]{2} results_keep_mb [0-9]+ \\(");
			EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), said), std::sregex_iterator()),
				  c.refound_line.empty() ? 1 : 2)
				<< log;
			if (!c.refound_line.empty()) {
				EXPECT_GT(log.find(c.refound_line), refound) << log;
			}
			if (c.removed > 0) {
				EXPECT_TRUE(suite.log_has(bound_line(suite, c.removed, oldest_bytes, c.keep_mb))) << log;
			} else {
				EXPECT_EQ(log.find("to keep them within"), std::string::npos) << log;
			}
		}
		EXPECT_EQ(file_exists(stream(suite, "01")), c.removed == 0);
		for (const char *day : {"02", "03", "04", "05", "06", "07", "08"})
			EXPECT_TRUE(file_exists(stream(suite, day))) << day;
	}
}

}  // namespace
