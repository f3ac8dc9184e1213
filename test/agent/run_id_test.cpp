// Run ids: strictly increasing within one agent, in the same order as text,
// and in the documented shape.
#include <regex.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "run_id.h"

TEST(RunId, HasTheDocumentedShapeAndThisProcessPid)
{
	char id[RUN_ID_SIZE];
	run_id_make(id, sizeof id);
	regex_t re;
	ASSERT_EQ(regcomp(&re, "^[0-9]{8}T[0-9]{6}\\.[0-9]{6}Z-[0-9]+$", REG_EXTENDED | REG_NOSUB), 0);
	EXPECT_EQ(regexec(&re, id, 0, nullptr, 0), 0) << id;
	regfree(&re);
	EXPECT_EQ(std::string(strrchr(id, '-') + 1), std::to_string(getpid()));
}

TEST(RunId, IdsMadeAtOnceFromThreadsAreDistinctAndSortAsText)
{
	constexpr int kThreads = 4, kEach = 2000;
	std::vector<std::vector<std::string>> made(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&made, t] {
			for (int i = 0; i < kEach; i++) {
				char id[RUN_ID_SIZE];
				run_id_make(id, sizeof id);
				made[t].push_back(id);
			}
		});
	for (auto &th : threads)
		th.join();
	std::vector<std::string> all;
	for (auto &v : made) {
		// Each thread's own ids come out in the order it made them.
		for (size_t i = 1; i < v.size(); i++)
			ASSERT_LT(v[i - 1], v[i]);
		all.insert(all.end(), v.begin(), v.end());
	}
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
