/*
 * Turns text the agent produces (its log, status replies and results streams) into values that
 * tests can compare. Each log lookup reads and scans the log again and keeps nothing between
 * calls, so it sees what has been logged so far. A caller must therefore wait for a line before
 * relying on it, or poll.
 */
#include "run_lines.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <sstream>

namespace agent_test {

namespace {

// The first group of every match of pattern in the log.
std::vector<std::string> matches(const Suite &suite, const std::string &pattern)
{
	std::vector<std::string> found;
	// The iterators point into log and re, so both must be named locals that outlive the loop.
	std::string log = suite.log();
	std::regex re(pattern);
	for (std::sregex_iterator i(log.begin(), log.end(), re), end; i != end; ++i)
		found.push_back((*i)[1].str());
	return found;
}

}  // namespace

std::vector<std::string> run_ids(const Suite &suite)
{
	// The closing newline keeps a half-written line from yielding a cut id.
	return matches(suite, "run started: [0-9]+ tests, run ([^\n]+)\n");
}

std::vector<pid_t> test_pids(const Suite &suite, const std::string &name)
{
	std::vector<pid_t> pids;
	// name enters the pattern unescaped, so regex characters in it keep their special meaning.
	for (const std::string &pid : matches(suite, "test " + name + " started \\(pid ([0-9]+)\\)"))
		pids.push_back((pid_t)std::stoi(pid));
	return pids;
}

std::string started_run(const Suite &suite)
{
	std::vector<std::string> ids = run_ids(suite);
	return ids.empty() ? "" : ids[0];
}

pid_t started_test(const Suite &suite, const std::string &name)
{
	std::vector<pid_t> pids = test_pids(suite, name);
	return pids.empty() ? 0 : pids[0];
}

std::string stream_path(const Suite &suite, const std::string &run)
{
	return suite.logdir + "/results/" + run + ".jsonl";
}

long counted(const std::string &log, const std::string &what)
{
	std::regex re("([0-9]+) " + what);
	long n = -1;
	// A second match turns n to -2, where it stays: "3 x" then "5 x" gives 3, then -2.
	for (std::sregex_iterator i(log.begin(), log.end(), re), end; i != end; ++i)
		n = n == -1 ? std::stol((*i)[1].str()) : -2;
	return n;
}

long summed(const std::string &log, const std::string &what)
{
	std::regex re("([0-9]+) " + what);
	long sum = -1;
	for (std::sregex_iterator i(log.begin(), log.end(), re), end; i != end; ++i)
		sum = (sum == -1 ? 0 : sum) + std::stol((*i)[1].str());
	return sum;
}

int occurrences(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

int step_fail_diagnoses(const std::string &text, int id)
{
	// The quote and comma after the id keep step 1 from matching step 12.
	const std::string step = "\"testStepArtifact\":{\"testStepId\":\"" + std::to_string(id) + "\",";
	int n = 0;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line.find(step + "\"diagnosis\":{") != std::string::npos &&
		    line.find("\"type\":\"FAIL\"") != std::string::npos)
			n++;
	return n;
}

std::string status_run(const Agent &agent)
{
	std::string reply = agent.command("status /");
	size_t at = reply.find(", run ");
	if (at == std::string::npos)
		return "";
	// Skips the 6 characters of ", run "; with no later comma, substr takes the rest.
	at += 6;
	return reply.substr(at, reply.find(',', at) - at);
}

bool idle_after_run(const Agent &agent, const std::string &not_this)
{
	// Asks for the status twice when idle, so the two replies may differ.
	return agent.command("status /").rfind("idle: last run ", 0) == 0 && status_run(agent) != not_this;
}

double wall_now()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double stamp_time(const std::string &stamp)
{
	struct tm tm = {};
	const char *rest = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
	if (rest == nullptr)
		return 0;
	// strptime stops before the fraction, which strtod adds: "1970-01-01T00:00:10.5Z" gives 10 +
	// 0.5.
	return (double)timegm(&tm) + (*rest == '.' ? strtod(rest, nullptr) : 0);
}

}  // namespace agent_test
