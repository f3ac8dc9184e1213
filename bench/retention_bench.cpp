// What the retention passes cost a run's start, with the results folder
// empty and holding 15,000 finished streams: every start reading the whole
// folder (a ledger never kept) next to the ledger kept from start to start,
// in interleaved rounds. Each start makes its run's stream first, as the
// agent does, and tells the kept ledgers of it; the streams so made are
// removed after each series of starts.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "age_bound.h"
#include "pass_ledger.h"
#include "size_bound.h"
#include "table.h"
#include "test_support.h"

namespace {

constexpr int kStreams = 15000;
constexpr int kStarts = 25;
constexpr int kRounds = 5;
constexpr unsigned long long kBound = 4096ULL * 1024 * 1024;

void ignore(const void *, const char *, const char *) {}

double now_us()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// The run's stream made in the folder dirfd, with the folder's status just
// before and just after.
void make_stream(int dirfd, const char *name, struct stat *before, struct stat *after)
{
	fstat(dirfd, before);
	int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd == -1)
		perror(name);
	else
		close(fd);
	fstat(dirfd, after);
}

// The mean of kStarts starts' passes, in microseconds; a ledger kept across
// them, or cleared before each (every start then reads the folder).
double starts_us(const std::string &folder, bool kept)
{
	struct pass_ledger age, size;
	pass_ledger_clear(&age);
	pass_ledger_clear(&size);
	double total = 0;
	std::vector<std::string> made;
	for (int i = 0; i < kStarts; i++) {
		if (!kept) {
			pass_ledger_clear(&age);
			pass_ledger_clear(&size);
		}
		char run[64], name[80];
		snprintf(run, sizeof run, "20270101T000000.000000Z-%d", i);
		snprintf(name, sizeof name, "%s.jsonl", run);
		time_t now = time(nullptr);
		double from = now_us();
		int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		struct stat before, after;
		make_stream(fd, name, &before, &after);
		pass_ledger_own_change(&age, &before, &after);
		pass_ledger_own_change(&size, &before, &after);
		struct age_outcome aged;
		struct bound_outcome bound;
		results_age_at_start(fd, now - 30 * 86400, run, now, &age, ignore, nullptr, &aged);
		results_bound_at_start(fd, kBound, run, now, &size, &bound);
		close(fd);
		total += now_us() - from;
		made.push_back(folder + "/" + name);
	}
	for (const std::string &path : made)
		unlink(path.c_str());
	return total / kStarts;
}

}  // namespace

int main()
{
	ts::TempDir dir;
	std::string empty = dir.mkdir("empty"), full = dir.mkdir("full");
	for (int i = 0; i < kStreams; i++) {
		char name[64];
		snprintf(name, sizeof name, "full/20261201T000000.%06dZ-1.jsonl", i);
		dir.write(name, "{\"sequenceNumber\":0}\n");
	}
	Row rows[2];
	rows[0].figure = "a start's passes, empty folder";
	rows[1].figure = "a start's passes, 15000 streams";
	for (Row &r : rows) {
		r.unit = "us";
		r.floor_name = "every start reads the folder";
		r.goal = 1;
		r.higher_better = false;
	}
	for (int round = 0; round < kRounds; round++) {
		double empty_read = starts_us(empty, false), empty_kept = starts_us(empty, true);
		double full_kept = starts_us(full, true), full_read = starts_us(full, false);
		rows[0].add(empty_kept, empty_read);
		rows[1].add(full_kept, full_read);
	}
	print_table(std::vector<Row>(rows, rows + 2), kRounds);
	return 0;
}
