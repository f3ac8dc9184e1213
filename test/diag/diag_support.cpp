/*
 * Gives the diagnostic tests text matching, program runs and processor lists. The collecting
 * function runs a callback while a second thread empties the queue into a shared vector, so
 * callers get the records once both have finished. Processor lists start from the kernel's text
 * and are then split by this process's affinity mask. Regular expressions are built from strings
 * on each call, and captured groups are copied out as plain strings.
 */
#include "diag_support.h"

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

namespace diag {

const char kStamp[] = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)";
// The groups are non-capturing, so putting this in a larger expression does not shift the numbers
// of its groups. It also matches nothing at all, for an unbound thread.
const char kBound[] = R"((?:\(P\d+\))?)";

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

namespace {

void keep_groups(const std::smatch &m, std::vector<std::string> *groups)
{
	if (groups == nullptr)
		return;
	groups->clear();
	for (const auto &g : m)
		groups->push_back(g.str());
}

}  // namespace

bool match(const std::string &text, const std::string &re, std::vector<std::string> *groups)
{
	std::smatch m;
	if (!std::regex_match(text, m, std::regex(re)))
		return false;
	keep_groups(m, groups);
	return true;
}

bool search(const std::string &text, const std::string &re, std::vector<std::string> *groups)
{
	std::smatch m;
	if (!std::regex_search(text, m, std::regex(re)))
		return false;
	keep_groups(m, groups);
	return true;
}

std::vector<std::string> matching(const std::vector<std::string> &lines, const std::string &re)
{
	std::regex pattern(re);
	std::vector<std::string> found;
	for (const auto &line : lines)
		if (std::regex_match(line, pattern))
			found.push_back(line);
	return found;
}

std::vector<ts::QueueMessage> collecting(ts::OwnedQueue &queue, const std::function<void()> &run)
{
	std::vector<ts::QueueMessage> records;
	std::atomic<bool> done{false};
	std::thread drainer([&] {
		while (!done.load())
			if (auto m = queue.receive(std::chrono::milliseconds(20)))
				records.push_back(*m);
	});
	run();
	// The flag is set after run returns; the drainer sees it within about one 20 ms receive wait.
	// Until the join, that thread alone touches records.
	done.store(true);
	drainer.join();
	// Records still queued when the drainer left its loop are appended last, which keeps queue
	// order.
	for (auto &m : queue.drain())
		records.push_back(m);
	return records;
}

ts::ProcessResult run_suite_program(const std::string &name, const std::vector<std::string> &args,
				    const ts::KeyFile &keyfile)
{
	std::vector<std::string> argv = {ts::suite_program(name)};
	argv.insert(argv.end(), args.begin(), args.end());
	ts::ProgramOptions options;
	options.env = {keyfile.env()};
	return ts::run_program(argv, options);
}

std::vector<int> online_processors()
{
	// The kernel's list of online processors, e.g. "0-3,8,10-11".
	std::string list = ts::read_file("/sys/devices/system/cpu/online");
	std::vector<int> cpus;
	std::istringstream in(list);
	std::string range;
	while (std::getline(in, range, ',')) {
		int first = 0, last = 0;
		char dash = 0;
		std::istringstream r(range);
		if (!(r >> first))
			return {};
		// For "0-3,8" the first range gives 0 to 3; "8" has no dash to read, so last becomes 8.
		if (r >> dash >> last) {
			if (dash != '-')
				return {};
		} else {
			last = first;
		}
		for (int cpu = first; cpu <= last && cpu < 256; cpu++)
			cpus.push_back(cpu);
	}
	return cpus;
}

namespace {

std::vector<int> online_in_set(bool inside)
{
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
		return {};
	std::vector<int> cpus;
	for (int cpu : online_processors())
		if ((CPU_ISSET(cpu, &allowed) != 0) == inside)
			cpus.push_back(cpu);
	return cpus;
}

}  // namespace

std::vector<int> usable_processors()
{
	return online_in_set(true);
}

std::vector<int> unusable_processors()
{
	return online_in_set(false);
}

ScopedEnv::ScopedEnv(const std::string &name, const std::string &value) : name_(name)
{
	const char *old = getenv(name.c_str());
	// Remembers unset apart from set but empty, which the destructor restores differently.
	had_old_ = old != nullptr;
	if (had_old_)
		old_ = old;
	setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
	if (had_old_)
		setenv(name_.c_str(), old_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

}  // namespace diag
