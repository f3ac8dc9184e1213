// The bounds on the space and the age of the finished result streams, on real
// files in a temporary folder: which streams a pass weighs and removes, and
// the default worked out from the file system.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "age_bound.h"
#include "pass_ledger.h"
#include "removed_runs.h"
#include "size_bound.h"
#include "stream_removal.h"
#include "test_support.h"

namespace {

constexpr unsigned long long kKiB = 1024;

enum class Kind { stream, link, nobody, folder };

struct Planted {
	std::string name;
	unsigned long long kib;	// written, not sparse: the blocks it takes
	time_t age_s;		// last change this long ago
	Kind kind = Kind::stream;
};

// Sets the last change of path (not following a link) age_s into the past,
// at whole seconds, so that equal ages tie.
void age(const std::string &path, time_t age_s)
{
	time_t when = time(nullptr) - age_s;
	struct timespec t[2] = {{when, 0}, {when, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void plant(const ts::TempDir &dir, const std::string &folder, const Planted &p)
{
	std::string path = folder + "/" + p.name;
	switch (p.kind) {
	case Kind::link:
		ASSERT_EQ(symlink(dir.write("outside.jsonl", std::string(p.kib * kKiB, 'o')).c_str(), path.c_str()), 0);
		break;
	case Kind::folder:
		ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
		break;
	case Kind::stream:
	case Kind::nobody:
		dir.write("results/" + p.name, std::string(p.kib * kKiB, 'x'));
		if (p.kind == Kind::nobody) {
			ASSERT_EQ(chown(path.c_str(), ts::kNobody, ts::kNogroup), 0);
		}
		break;
	}
	age(path, p.age_s);
}

// A results folder in dir with what is planted in it, opened as a pass
// takes it: its descriptor, -1 when it cannot be opened.
int open_planted(const ts::TempDir &dir, const std::vector<Planted> &planted, std::string *folder)
{
	*folder = dir.mkdir("results");
	for (const Planted &p : planted)
		plant(dir, *folder, p);
	return open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::set<std::string> names_in(const std::string &folder)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(folder))
		names.insert(e.path().filename().string());
	return names;
}

struct BoundCase {
	std::string what;
	std::vector<Planted> planted;
	unsigned long long bound_kib;
	std::string running;		// run id of the running stream, "" for none
	std::set<std::string> removed;
	std::string named;		// the line that names them, oldest first
};

std::string named_line(const struct removed_runs &runs)
{
	char line[RESULTS_NAMED_LINE_MAX];
	size_t len = removed_runs_line(&runs, line, sizeof line);
	EXPECT_EQ(len, strlen(line));
	EXPECT_LT(len, sizeof line);
	return line;
}

TEST(ResultsBound, TheOldestOfTheAgentsOwnStreamsGoUntilTheRestFit)
{
	// 64 KiB files take 64 KiB of blocks; each bound lies half a file away
	// from a whole number of them, so a block more or less changes nothing.
	const std::vector<BoundCase> cases = {
		{"over the bound: oldest first, a tie by name",
		 {{"a.jsonl", 64, 500}, {"b.jsonl", 64, 400}, {"d.jsonl", 64, 300}, {"c.jsonl", 64, 300},
		  {"e.jsonl", 64, 100}},
		 160, "", {"a.jsonl", "b.jsonl", "c.jsonl"}, "removed: a, b, c"},
		{"within the bound: none goes",
		 {{"a.jsonl", 64, 500}, {"b.jsonl", 64, 400}, {"c.jsonl", 64, 100}},
		 224, "", {}, ""},
		{"the running stream stays, alone over the bound and the oldest",
		 {{"20261223T000000.000000Z-1.jsonl", 256, 900}, {"x.jsonl", 64, 500}, {"y.jsonl", 64, 100}},
		 32, "20261223T000000.000000Z-1", {"x.jsonl", "y.jsonl"}, "removed: x, y"},
		{"the running stream is not counted",
		 {{"20261223T000000.000000Z-1.jsonl", 256, 900}, {"x.jsonl", 64, 500}, {"y.jsonl", 64, 100}},
		 160, "20261223T000000.000000Z-1", {}, ""},
		{"a link, another user's file, other names and a folder stay",
		 {{"link.jsonl", 64, 900, Kind::link}, {"nobody.jsonl", 64, 900, Kind::nobody},
		  {"notes.txt", 64, 900}, {".hidden.jsonl", 64, 900}, {"jsonl", 64, 900},
		  {"folder.jsonl", 0, 900, Kind::folder}, {"own.jsonl", 64, 100}},
		 0, "", {"own.jsonl"}, "removed: own"},
	};
	for (const BoundCase &c : cases) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		std::string folder;
		int fd = open_planted(dir, c.planted, &folder);
		ASSERT_NE(fd, -1);
		struct bound_outcome out;
		ASSERT_EQ(results_bound_pass(fd, c.bound_kib * kKiB, c.running.c_str(), &out), 0) << out.failure;
		close(fd);
		std::set<std::string> left = names_in(folder);
		unsigned long long removed_kib = 0;
		for (const Planted &p : c.planted) {
			bool expect_gone = c.removed.count(p.name) == 1;
			EXPECT_EQ(left.count(p.name) == 0, expect_gone) << p.name;
			if (expect_gone)
				removed_kib += p.kib;
		}
		EXPECT_EQ(out.removed, c.removed.size());
		EXPECT_EQ(out.runs.count, out.removed);
		EXPECT_EQ(named_line(out.runs), c.named);
		EXPECT_EQ(out.failed, 0u) << out.failure;
		EXPECT_EQ(out.failure, std::string());
		EXPECT_NEAR((double)out.removed_bytes / kKiB, (double)removed_kib, 8.0);
		EXPECT_LE(out.kept_bytes, c.bound_kib * kKiB);
		bool linked = std::any_of(c.planted.begin(), c.planted.end(),
					  [](const Planted &p) { return p.kind == Kind::link; });
		EXPECT_EQ(std::filesystem::exists(dir.file("outside.jsonl")), linked) << "a link's target";
	}
}

struct AgeCase {
	std::string what;
	std::vector<Planted> planted;
	time_t keep_s;			// streams last changed longer ago go
	std::string running;		// run id of the running stream, "" for none
	std::set<std::string> removed;
};

// What the age pass was told it could not remove, by name.
void note_not_removed(const void *arg, const char *name, const char *why)
{
	auto *told = (std::vector<std::string> *)const_cast<void *>(arg);
	told->push_back(std::string(name) + ": " + why);
}

// What happens between the full pass at one run's start and the next start,
// in the folder or to the clock.
enum class Between {
	nothing,
	own_made,		// the agent makes the next run's stream, as at that run's start
	own_grows,
	own_set_back,
	other_put,		// a stream put there by other means
	other_put_then_own_made,
	other_put_unseen,	// ... in the same tick as the agent's last change
	other_removed,		// b.jsonl removed by other means
	folder_replaced,
};

struct StartCase {
	std::string what;
	Between between;
	time_t later_s;			// the next start's clock, after the first
	unsigned starts;		// starts made between, as the next
	bool read;			// the next start reads the folder
	std::set<std::string> removed;	// by then
};

constexpr char kFirstRun[] = "20261223T000000.000000Z-1";
constexpr char kNextRun[] = "20261223T000000.000000Z-2";

// The folder as the first start finds it: two finished streams and the
// stream of the run that starts, each of the agent's own; then what the case
// has happen. Its last change is set an hour back, so that any change after
// gives it another mtime, whatever the tick of the clock.
void set_up(const ts::TempDir &dir, const std::string &folder, const std::vector<Planted> &finished)
{
	for (const Planted &p : finished)
		plant(dir, folder, p);
	plant(dir, folder, {std::string(kFirstRun) + ".jsonl", 4, 0});
	age(folder, 3600);
}

// The next run's stream made as the agent makes it, ledger told.
void make_next_stream(const std::string &folder, struct pass_ledger *ledger)
{
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	struct stat before, after;
	EXPECT_EQ(fstat(fd, &before), 0);
	const std::string name = std::string(kNextRun) + ".jsonl";
	int stream = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	EXPECT_NE(stream, -1) << strerror(errno);
	if (stream != -1)
		close(stream);
	EXPECT_EQ(fstat(fd, &after), 0);
	close(fd);
	pass_ledger_own_change(ledger, &before, &after);
}

// The agent's own stream grows to 96 KiB, or is set back as old as big_old;
// the agent makes the next run's stream; big_old is put in the folder (with
// the folder's mtime then as it was: a change in the same tick), or in
// another one at its path; b.jsonl is removed.
void happen(const ts::TempDir &dir, const std::string &folder, Between b, const Planted &big_old,
	    struct pass_ledger *ledger)
{
	const std::string own = folder + "/" + kFirstRun + ".jsonl";
	struct stat was;
	switch (b) {
	case Between::nothing:
		break;
	case Between::own_made:
		make_next_stream(folder, ledger);
		break;
	case Between::own_grows:
		dir.write(std::string("results/") + kFirstRun + ".jsonl", std::string(96 * kKiB, 'x'));
		break;
	case Between::own_set_back:
		age(own, big_old.age_s);
		break;
	case Between::other_put:
		plant(dir, folder, big_old);
		break;
	case Between::other_put_then_own_made:
		plant(dir, folder, big_old);
		make_next_stream(folder, ledger);
		break;
	case Between::other_put_unseen: {
		ASSERT_EQ(stat(folder.c_str(), &was), 0);
		plant(dir, folder, big_old);
		struct timespec t[2] = {was.st_atim, was.st_mtim};
		ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), t, 0), 0);
		break;
	}
	case Between::other_removed:
		ASSERT_EQ(unlink((folder + "/b.jsonl").c_str()), 0);
		break;
	case Between::folder_replaced:
		ASSERT_EQ(rename(folder.c_str(), dir.file("aside").c_str()), 0);
		dir.mkdir("results");
		plant(dir, folder, big_old);
		break;
	}
}

// The names of held that folder no longer holds.
std::set<std::string> gone_from(const std::string &folder, const std::set<std::string> &held)
{
	std::set<std::string> left = names_in(folder), gone;
	std::set_difference(held.begin(), held.end(), left.begin(), left.end(), std::inserter(gone, gone.end()));
	return gone;
}

// Each start opens the folder by its path, as the agent does.
template <typename Pass>
void start(const std::string &folder, Pass pass)
{
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	pass(fd);
	close(fd);
}

const std::vector<StartCase> &start_cases()
{
	static const std::vector<StartCase> cases = {
		{"nothing new: the folder is not read", Between::nothing, 1, 0, false, {}},
		{"nothing new for the most starts but one: not read", Between::nothing, 1, PASS_LEDGER_STARTS - 2,
		 false, {}},
		{"an unchanged folder is not read again: the next run's own new stream in it",
		 Between::own_made, 1, 0, false, {}},
		{"the last run's own stream is counted without reading the folder", Between::own_grows, 1, 0, true,
		 {"a.jsonl"}},
		{"a stream added by hand is seen at the next start", Between::other_put, 1, 0, true, {"x.jsonl"}},
		{"... also when the agent made the next run's stream after it", Between::other_put_then_own_made, 1,
		 0, true, {"x.jsonl"}},
		{"a stream removed by hand has the next start read the folder", Between::other_removed, 1, 0, true,
		 {}},
		{"one put there in the tick of the agent's last change waits for the ledger to be due",
		 Between::other_put_unseen, 1, 0, false, {}},
		{"... which it is after so many starts", Between::other_put_unseen, 1, PASS_LEDGER_STARTS - 1, true,
		 {"x.jsonl"}},
		{"... or after so long", Between::other_put_unseen, PASS_LEDGER_SECONDS, 0, true, {"x.jsonl"}},
		{"... or when the clock went back", Between::other_put_unseen, -1, 0, true, {"x.jsonl"}},
		{"... or when the folder is another", Between::folder_replaced, 1, 0, true, {"x.jsonl"}},
	};
	return cases;
}

TEST(ResultsBound, AStartReadsTheFolderOnlyWhenTheStreamsCanBeOverTheBound)
{
	// 132 KiB of streams within 176: the agent's own grown to 96 KiB takes
	// them over it, and so does the big one (192 KiB, older than all).
	const unsigned long long bound = 176 * kKiB;
	const std::vector<Planted> finished = {{"a.jsonl", 64, 500}, {"b.jsonl", 64, 400}};
	const Planted big = {"x.jsonl", 192, 900};
	for (const StartCase &c : start_cases()) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		std::string folder = dir.mkdir("results");
		set_up(dir, folder, finished);
		struct pass_ledger ledger;
		pass_ledger_clear(&ledger);
		const time_t now = time(nullptr);
		struct bound_outcome out;
		start(folder, [&](int fd) {
			ASSERT_EQ(results_bound_at_start(fd, bound, kFirstRun, now, &ledger, &out), 0) << out.failure;
		});
		EXPECT_TRUE(out.read);
		EXPECT_EQ(out.removed, 0u);
		happen(dir, folder, c.between, big, &ledger);
		for (unsigned i = 0; i < c.starts; i++)
			start(folder, [&](int fd) {
				ASSERT_EQ(results_bound_at_start(fd, bound, kNextRun, now, &ledger, &out), 0);
				EXPECT_FALSE(out.read) << "start " << i;
			});
		const std::set<std::string> held = names_in(folder);
		start(folder, [&](int fd) {
			ASSERT_EQ(results_bound_at_start(fd, bound, kNextRun, now + c.later_s, &ledger, &out), 0)
				<< out.failure;
		});
		EXPECT_EQ(out.read, c.read);
		EXPECT_EQ(out.removed, c.removed.size());
		EXPECT_EQ(gone_from(folder, held), c.removed);
		EXPECT_LE(out.kept_bytes, bound);
	}
}

TEST(ResultsAge, AStartReadsTheFolderOnlyWhenAStreamCanBeOldEnough)
{
	// Kept for 1000 s: a, 900 s old, becomes old enough 100 s on; the
	// agent's own stream set back, or one put there, is already.
	const std::vector<Planted> finished = {{"a.jsonl", 4, 900}, {"b.jsonl", 4, 100}};
	const Planted old = {"x.jsonl", 4, 5000};
	std::vector<StartCase> cases;
	for (StartCase c : start_cases()) {
		if (c.between == Between::own_grows)
			continue;
		// a has become old enough when the clock is far on.
		if (c.later_s >= 100)
			c.removed.insert("a.jsonl");
		else
			c.removed.erase("a.jsonl");
		cases.push_back(c);
	}
	cases.push_back({"the oldest one counted becomes old enough", Between::nothing, 101, 0, true, {"a.jsonl"}});
	cases.push_back({"the last run's own stream set back is counted without reading the folder",
			 Between::own_set_back, 1, 0, true, {std::string(kFirstRun) + ".jsonl"}});
	for (const StartCase &c : cases) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		std::string folder = dir.mkdir("results");
		set_up(dir, folder, finished);
		struct pass_ledger ledger;
		pass_ledger_clear(&ledger);
		const time_t now = time(nullptr);
		struct age_outcome out;
		std::vector<std::string> told;
		start(folder, [&](int fd) {
			ASSERT_EQ(results_age_at_start(fd, now - 1000, kFirstRun, now, &ledger, note_not_removed, &told,
						       &out), 0) << out.failure;
		});
		EXPECT_TRUE(out.read);
		EXPECT_EQ(out.removed, 0u);
		happen(dir, folder, c.between, old, &ledger);
		for (unsigned i = 0; i < c.starts; i++)
			start(folder, [&](int fd) {
				ASSERT_EQ(results_age_at_start(fd, now - 1000, kNextRun, now, &ledger, note_not_removed,
							       &told, &out), 0);
				EXPECT_FALSE(out.read) << "start " << i;
			});
		const time_t later = now + c.later_s;
		const std::set<std::string> held = names_in(folder);
		start(folder, [&](int fd) {
			ASSERT_EQ(results_age_at_start(fd, later - 1000, kNextRun, later, &ledger, note_not_removed, &told,
						       &out), 0) << out.failure;
		});
		EXPECT_EQ(out.read, c.read);
		EXPECT_EQ(out.removed, c.removed.size());
		EXPECT_EQ(gone_from(folder, held), c.removed);
		EXPECT_EQ(told, std::vector<std::string>());
	}
}

TEST(ResultsAge, TheAgentsOwnStreamsOlderThanTheBoundGo)
{
	const std::vector<AgeCase> cases = {
		{"the old go, the new stay",
		 {{"a.jsonl", 4, 5000}, {"b.jsonl", 4, 4000}, {"c.jsonl", 4, 100}, {"d.jsonl", 4, 0}},
		 3000, "", {"a.jsonl", "b.jsonl"}},
		{"none is old enough",
		 {{"a.jsonl", 4, 500}, {"b.jsonl", 4, 100}},
		 3000, "", {}},
		{"the running stream stays, the oldest",
		 {{"20261223T000000.000000Z-1.jsonl", 4, 9000}, {"x.jsonl", 4, 5000}, {"y.jsonl", 4, 100}},
		 3000, "20261223T000000.000000Z-1", {"x.jsonl"}},
		{"a link, another user's file, other names and a folder stay",
		 {{"link.jsonl", 4, 9000, Kind::link}, {"nobody.jsonl", 4, 9000, Kind::nobody},
		  {"notes.txt", 4, 9000}, {".hidden.jsonl", 4, 9000}, {"jsonl", 4, 9000},
		  {"folder.jsonl", 0, 9000, Kind::folder}, {"own.jsonl", 4, 9000}},
		 3000, "", {"own.jsonl"}},
	};
	for (const AgeCase &c : cases) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		std::string folder;
		int fd = open_planted(dir, c.planted, &folder);
		ASSERT_NE(fd, -1);
		struct age_outcome out;
		std::vector<std::string> told;
		ASSERT_EQ(results_age_pass(fd, time(nullptr) - c.keep_s, c.running.c_str(), note_not_removed, &told, &out),
			  0) << out.failure;
		close(fd);
		std::set<std::string> left = names_in(folder);
		for (const Planted &p : c.planted)
			EXPECT_EQ(left.count(p.name) == 0, c.removed.count(p.name) == 1) << p.name;
		EXPECT_EQ(out.removed, c.removed.size());
		EXPECT_EQ(out.runs.count, out.removed);
		std::set<std::string> named;
		for (unsigned i = 0; i < out.runs.named; i++)
			named.insert(std::string(out.runs.ids[i]) + ".jsonl");
		EXPECT_EQ(named, c.removed);
		EXPECT_EQ(told, std::vector<std::string>());
		EXPECT_EQ(out.failure, std::string());
		bool linked = std::any_of(c.planted.begin(), c.planted.end(),
					  [](const Planted &p) { return p.kind == Kind::link; });
		EXPECT_EQ(std::filesystem::exists(dir.file("outside.jsonl")), linked) << "a link's target";
	}
}

// What stops the agent from removing a stream, made for real and undone
// when the object goes (also when the test fails).
enum class Obstacle { immutable_stream, append_only_folder, read_only_mount };

class Blocked {
public:
	Blocked(Obstacle o, const std::string &folder, const std::string &stream) : folder_(folder)
	{
		switch (o) {
		case Obstacle::immutable_stream:
			flagged_ = stream;
			set_flag(stream, FS_IMMUTABLE_FL);
			break;
		case Obstacle::append_only_folder:
			flagged_ = folder;
			set_flag(folder, FS_APPEND_FL);
			break;
		case Obstacle::read_only_mount:
			if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == -1) {
				skip_ = "mount --bind " + folder + ": " + strerror(errno);
				break;
			}
			mounted_ = true;
			if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == -1)
				skip_ = "mount -o remount,bind,ro " + folder + ": " + strerror(errno);
			break;
		}
	}
	~Blocked()
	{
		if (!flagged_.empty())
			set_flag(flagged_, 0);
		if (mounted_)
			umount2(folder_.c_str(), MNT_DETACH);
	}
	Blocked(const Blocked &) = delete;
	Blocked &operator=(const Blocked &) = delete;

	// Why the obstacle cannot be made here ("" : it is made).
	const std::string &skip() const { return skip_; }

private:
	// Sets the file attribute flags of path (chattr) to flag alone, keeping
	// the others it had.
	void set_flag(const std::string &path, int flag)
	{
		int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		int attr = 0;
		if (fd == -1 || ioctl(fd, FS_IOC_GETFLAGS, &attr) == -1) {
			skip_ = "FS_IOC_GETFLAGS " + path + ": " + strerror(errno);
		} else {
			if (flag == 0)
				attr &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
			else
				attr |= flag;
			if (ioctl(fd, FS_IOC_SETFLAGS, &attr) == -1)
				skip_ = "FS_IOC_SETFLAGS " + path + ": " + strerror(errno) +
					" (the file system does not take chattr +i or +a)";
		}
		if (fd != -1)
			close(fd);
		if (flag != 0 && !skip_.empty())
			flagged_.clear();
	}

	std::string folder_, flagged_, skip_;
	bool mounted_ = false;
};

struct NotRemovedCase {
	const char *name;
	Obstacle obstacle;
	const char *why;	// what the log says after "not removed: "
};

class NotRemoved : public ::testing::TestWithParam<NotRemovedCase> {};

// The age pass tells of each stream it could not remove, the size pass of the
// first, and both say which call failed: the removal makes several.
TEST_P(NotRemoved, ThePassesNameTheCallThatFailed)
{
	const NotRemovedCase &c = GetParam();
	for (bool by_age : {true, false}) {
		SCOPED_TRACE(by_age ? "age pass" : "size pass");
		ts::TempDir dir;
		std::string folder = dir.mkdir("results");
		plant(dir, folder, {"old.jsonl", 4, 9000});
		Blocked blocked(c.obstacle, folder, folder + "/old.jsonl");
		if (!blocked.skip().empty())
			GTEST_SKIP() << blocked.skip();
		// Opened after the obstacle: a folder mounted over is the mount's.
		int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_NE(fd, -1);
		if (by_age) {
			struct age_outcome out;
			std::vector<std::string> told;
			EXPECT_EQ(results_age_pass(fd, time(nullptr) - 3000, "", note_not_removed, &told, &out), 0)
				<< out.failure;
			EXPECT_EQ(out.removed, 0u);
			EXPECT_EQ(told, std::vector<std::string>{std::string("old.jsonl: ") + c.why});
		} else {
			struct bound_outcome out;
			EXPECT_EQ(results_bound_pass(fd, 0, "", &out), 0) << out.failure;
			EXPECT_EQ(out.removed, 0u);
			EXPECT_EQ(out.failed, 1u);
			EXPECT_EQ(std::string(out.failure), std::string("removing old.jsonl: ") + c.why);
		}
		close(fd);
		EXPECT_TRUE(std::filesystem::exists(folder + "/old.jsonl"));
	}
}

// ftruncate, between the two, fails on no file that openat can open for
// writing and that the agent lists (length 0 is never too long).
INSTANTIATE_TEST_SUITE_P(
	Cases, NotRemoved,
	::testing::Values(NotRemovedCase{"ImmutableStream", Obstacle::immutable_stream, "openat: Operation not permitted"},
			  NotRemovedCase{"AppendOnlyFolder", Obstacle::append_only_folder,
					 "unlinkat: Operation not permitted"},
			  NotRemovedCase{"ReadOnlyMount", Obstacle::read_only_mount, "openat: Read-only file system"}),
	[](const ::testing::TestParamInfo<NotRemovedCase> &param) { return std::string(param.param.name); });

// More streams than one pass weighs: the pass removes the oldest of all it
// saw (not the first it read), the next one goes on.
TEST(ResultsBound, APassOverMoreStreamsThanItWeighsTakesTheOldestAndTheNextGoesOn)
{
	ts::TempDir dir;
	std::string folder = dir.mkdir("results");
	const int count = RESULTS_BOUND_PASS_MAX + 3;
	// Ages in an order unlike the names': stream i is (i * 7919) % count
	// seconds old, a permutation as 7919 is prime and count not its multiple.
	const std::string block(4 * kKiB, 's');
	std::vector<std::string> by_age(count);
	for (int i = 0; i < count; i++) {
		std::string name = "s" + std::to_string(i) + ".jsonl";
		int age_s = (int)(((long long)i * 7919) % count);
		std::string path = dir.write("results/" + name, block);
		age(path, 1000 + age_s);
		by_age[count - 1 - age_s] = name;	// oldest first
	}
	ASSERT_EQ(count % 7919 == 0, false);
	std::vector<std::pair<struct timespec, std::string>> oldest;
	for (const std::string &name : by_age) {
		struct stat st;
		ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0);
		oldest.push_back({st.st_mtim, name});
	}
	std::sort(oldest.begin(), oldest.end(), [](const auto &a, const auto &b) {
		if (a.first.tv_sec != b.first.tv_sec)
			return a.first.tv_sec < b.first.tv_sec;
		if (a.first.tv_nsec != b.first.tv_nsec)
			return a.first.tv_nsec < b.first.tv_nsec;
		return a.second < b.second;
	});
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	struct bound_outcome out;
	ASSERT_EQ(results_bound_pass(fd, 0, "", &out), 0) << out.failure;
	EXPECT_EQ(out.removed, (unsigned)RESULTS_BOUND_PASS_MAX);
	// The oldest RESULTS_NAMED_MAX named, oldest first (by the last change
	// the files got, a tie by name), the rest counted.
	std::string named = "removed: ";
	for (int i = 0; i < RESULTS_NAMED_MAX; i++)
		named += (i == 0 ? "" : ", ") + oldest[i].second.substr(0, oldest[i].second.size() - strlen(".jsonl"));
	named += " (and " + std::to_string(RESULTS_BOUND_PASS_MAX - RESULTS_NAMED_MAX) + " more)";
	EXPECT_EQ(named_line(out.runs), named);
	std::set<std::string> left = names_in(folder);
	EXPECT_EQ(left, std::set<std::string>(by_age.end() - 3, by_age.end()));
	ASSERT_EQ(results_bound_pass(fd, 0, "", &out), 0) << out.failure;
	EXPECT_EQ(out.removed, 3u);
	EXPECT_TRUE(names_in(folder).empty());
	close(fd);
}

// The line that names the removed runs: at most RESULTS_NAMED_MAX ids, each
// escaped as the log escapes outside text and kept to the line, and only
// whole ones within RESULTS_NAMED_LINE_MAX; the rest counted.
TEST(ResultsBound, TheRemovedRunsAreNamedEscapedOnOneBoundedLine)
{
	const std::string long_name(NAME_MAX - strlen(".jsonl"), '\x01');
	const std::string long_shown = [&] {
		std::string shown;
		for (size_t i = 0; i < long_name.size(); i++)
			shown += "\\x01";
		return shown;
	}();
	struct LineCase {
		std::string what;
		std::vector<std::string> names;
		std::string line;
	};
	const std::vector<LineCase> cases = {
		{"none", {}, ""},
		{"one", {"20261223T000000.000000Z-1.jsonl"}, "removed: 20261223T000000.000000Z-1"},
		{"controls, a line break, DEL and a byte that is not UTF-8",
		 {"a\x1b[2Jb.jsonl", "c\nd.jsonl", "e\x7f\xff.jsonl", "caf\xc3\xa9.jsonl"},
		 "removed: a\\x1b[2Jb, c\\x0ad, e\\x7f\\xff, caf\xc3\xa9"},
		{"more than are named",
		 std::vector<std::string>(RESULTS_NAMED_MAX + 5, "r.jsonl"),
		 "removed: r" + [] {
			 std::string more;
			 for (int i = 1; i < RESULTS_NAMED_MAX; i++)
				 more += ", r";
			 return more;
		 }() + " (and 5 more)"},
		{"long names: as many whole ones as the line holds",
		 std::vector<std::string>(5, long_name + ".jsonl"),
		 "removed: " + long_shown + ", " + long_shown + ", " + long_shown + ", " + long_shown + " (and 1 more)"},
	};
	for (const LineCase &c : cases) {
		SCOPED_TRACE(c.what);
		struct removed_runs runs;
		removed_runs_clear(&runs);
		for (const std::string &n : c.names)
			removed_runs_add(&runs, n.c_str());
		EXPECT_EQ(runs.count, c.names.size());
		EXPECT_EQ(named_line(runs), c.line);
	}
}

// Any user may read the streams: one that keeps a removed stream open must not
// keep its space, or the bound would not hold.
TEST(ResultsBound, AStreamHeldOpenByAReaderGivesBackItsSpaceWhenRemoved)
{
	ts::TempDir dir;
	std::string folder = dir.mkdir("results");
	plant(dir, folder, {"held.jsonl", 256, 500});
	plant(dir, folder, {"new.jsonl", 64, 100});
	int reader = open((folder + "/held.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(reader, -1);
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	struct bound_outcome out;
	ASSERT_EQ(results_bound_pass(fd, 128 * kKiB, "", &out), 0) << out.failure;
	close(fd);
	EXPECT_EQ(out.removed, 1u);
	EXPECT_EQ(names_in(folder), std::set<std::string>{"new.jsonl"});
	struct stat held;
	ASSERT_EQ(fstat(reader, &held), 0);
	close(reader);
	EXPECT_EQ(held.st_nlink, 0u);
	EXPECT_EQ(held.st_size, 0);
	EXPECT_EQ(held.st_blocks, 0);
}

// A stream with another name too (a backup made with cp -al) loses only its
// name in the folder, in both passes: the other name keeps every byte. A
// stream of one name that a reader holds open is still emptied.
TEST(ResultsBound, AStreamHardLinkedElsewhereKeepsItsContentsUnderItsOtherName)
{
	enum class Pass { age, size };
	struct LinkCase {
		const char *what;
		Pass pass;
	};
	const LinkCase cases[] = {
		{"the age pass", Pass::age},
		{"the size pass", Pass::size},
	};
	for (const LinkCase &c : cases) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		std::string folder = dir.mkdir("results");
		std::string backup = dir.mkdir("backup");
		plant(dir, folder, {"linked.jsonl", 64, 9000});
		plant(dir, folder, {"single.jsonl", 64, 8000});
		plant(dir, folder, {"new.jsonl", 4, 0});
		const std::string contents = ts::read_file(folder + "/linked.jsonl");
		ASSERT_EQ(link((folder + "/linked.jsonl").c_str(), (backup + "/linked.jsonl").c_str()), 0)
			<< strerror(errno);
		int reader = open((folder + "/single.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_NE(reader, -1);
		int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_NE(fd, -1);
		unsigned removed = 0;
		if (c.pass == Pass::age) {
			struct age_outcome out;
			std::vector<std::string> told;
			EXPECT_EQ(results_age_pass(fd, time(nullptr) - 3000, "", note_not_removed, &told, &out), 0)
				<< out.failure;
			EXPECT_EQ(told, std::vector<std::string>());
			removed = out.removed;
		} else {
			struct bound_outcome out;
			EXPECT_EQ(results_bound_pass(fd, 16 * kKiB, "", &out), 0) << out.failure;
			removed = out.removed;
		}
		close(fd);
		EXPECT_EQ(removed, 2u);
		EXPECT_EQ(names_in(folder), std::set<std::string>{"new.jsonl"});
		struct stat kept;
		ASSERT_EQ(stat((backup + "/linked.jsonl").c_str(), &kept), 0);
		EXPECT_EQ(kept.st_nlink, 1u);
		const std::string backed_up = ts::read_file(backup + "/linked.jsonl");
		EXPECT_EQ(backed_up.size(), contents.size());
		EXPECT_TRUE(backed_up == contents) << "the other name's contents changed";
		struct stat held;
		ASSERT_EQ(fstat(reader, &held), 0);
		close(reader);
		EXPECT_EQ(held.st_nlink, 0u);
		EXPECT_EQ(held.st_size, 0);
	}
}

// The file is emptied only when it is the one that was listed.
TEST(ResultsBound, ANameThatLeadsToAnotherFileNowIsLeftAsItIs)
{
	ts::TempDir dir;
	std::string folder = dir.mkdir("results");
	std::string path = dir.write("results/a.jsonl", std::string(4 * kKiB, 'a'));
	struct stat listed;
	ASSERT_EQ(stat(path.c_str(), &listed), 0);
	// Moved aside, so that its inode is not the new file's.
	ASSERT_EQ(rename(path.c_str(), (folder + "/moved.jsonl").c_str()), 0);
	dir.write("results/a.jsonl", std::string(4 * kKiB, 'b'));
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	errno = 0;
	char err[RESULTS_REMOVE_ERR_MAX] = "";
	EXPECT_EQ(results_remove_stream(fd, "a.jsonl", listed.st_dev, listed.st_ino, err, sizeof err), -1);
	EXPECT_EQ(errno, ESTALE);
	EXPECT_STREQ(err, "it is not the file that was listed: left as it is");
	EXPECT_EQ(results_remove_stream(fd, "gone.jsonl", listed.st_dev, listed.st_ino, err, sizeof err), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_STREQ(err, "openat: No such file or directory");
	close(fd);
	EXPECT_EQ(ts::read_file(path), std::string(4 * kKiB, 'b'));
	EXPECT_EQ(ts::read_file(folder + "/moved.jsonl"), std::string(4 * kKiB, 'a'));
}

TEST(ResultsBound, TheDefaultIsATenthOfTheFileSystemAtMost4096MiB)
{
	ts::TempDir dir;
	std::string folder = dir.mkdir("results");
	struct statvfs vfs;
	ASSERT_EQ(statvfs(folder.c_str(), &vfs), 0);
	unsigned long long tenth = (unsigned long long)vfs.f_blocks * vfs.f_frsize / 10 / (1024 * 1024);
	unsigned long expected = (unsigned long)std::max(1ULL, std::min(tenth, 4096ULL));
	EXPECT_EQ(results_default_keep_mb(folder.c_str()), expected) << vfs.f_blocks << " blocks of " << vfs.f_frsize;
	// How, for the log.
	char how[512];
	EXPECT_EQ(results_default_keep_mb_how(folder.c_str(), how, sizeof how), expected);
	EXPECT_EQ(std::string(how), tenth > 4096 ? "a tenth of the file system, at most 4096"
				    : tenth < 1  ? "a tenth of the file system, at least 1"
						 : "a tenth of the file system");
	// A folder that cannot be asked: the most.
	EXPECT_EQ(results_default_keep_mb(dir.file("missing").c_str()), 4096ul);
	EXPECT_EQ(results_default_keep_mb_how(dir.file("missing").c_str(), how, sizeof how), 4096ul);
	EXPECT_EQ(std::string(how), "the most: open " + dir.file("missing") + ": No such file or directory");
	std::string link = dir.file("link");
	ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
	EXPECT_EQ(results_default_keep_mb(link.c_str()), 4096ul);
}

}  // namespace
