// What the tests of diagmond share: the programs their suites hold, the
// agent's log as lines, and whether a queue is still there.
#ifndef TEST_AGENT_DIAGMOND_HELPERS_H
#define TEST_AGENT_DIAGMOND_HELPERS_H

#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace agent_test {

inline const std::vector<std::string> kTestPrograms = {"diagmond", "reporter", "sleeper", "selfkill"};

inline std::vector<std::string> log_lines(const Suite &suite)
{
	std::vector<std::string> lines;
	std::istringstream in(suite.log());
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Index of the first line at or after `from` that holds text, -1 when none.
inline int line_with(const std::vector<std::string> &lines, const std::string &text, int from = 0)
{
	for (size_t i = (size_t)from; i < lines.size(); i++)
		if (lines[i].find(text) != std::string::npos)
			return (int)i;
	return -1;
}

inline bool queue_exists(int id)
{
	return queue_messages(id) >= 0;
}

}  // namespace agent_test

#endif
