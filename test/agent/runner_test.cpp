// runner_load: the option-file and script format that the kernel and
// scriptrun share.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runner.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class RunnerLoad : public ::testing::Test {
protected:
	void SetUp() override
	{
		bin = dir.file("bin");
		dir.write("bin/prog", "#!/bin/sh\n");
		chmod((bin + "/prog").c_str(), 0755);
		dir.write("bin/noexec", "#!/bin/sh\n");
		// Without execute bits the file is found but cannot be run, which tells this refusal from
		// that of a missing program.
		chmod((bin + "/noexec").c_str(), 0644);
		fs::create_directories(bin + "/subdir");
		list.reset(new runner_list());
	}

	// Loads content as a file of the suite's options folder (or of a folder
	// outside the suite); the reason text when refused, "" when loaded.
	std::string load(const std::string &content, const std::string &folder = "options")
	{
		std::string path = dir.write(folder + "/file.tvopt", content);
		char err[RUNNER_ERR_MAX] = "";
		int rc = runner_load(path.c_str(), bin.c_str(), list.get(), err, sizeof err);
		EXPECT_EQ(rc == 0, err[0] == '\0') << err;
		return rc == 0 ? "" : err;
	}

	std::string file(const std::string &folder = "options") const { return dir.file(folder + "/file.tvopt"); }

	ts::TempDir dir;
	std::string bin;
	std::unique_ptr<runner_list> list;
};

// Each word brings its own leading space, so words(2) is " a0 a1" and can follow a program name
// directly.
std::string words(int n)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += " a" + std::to_string(i);
	return s;
}

std::string lines(int n, const std::string &line)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += line + "\n";
	return s;
}

TEST_F(RunnerLoad, ReadsTestsLimitsAndArguments)
{
	ASSERT_EQ(load("# a comment line\n\n \t \nlimit=5 prog a\tb  # the rest\nprog#glued\nlimit=86400 prog"), "");
	ASSERT_EQ(list->count, 3);
	const runner_test &first = list->tests[0];
	EXPECT_EQ(first.limit_s, 5u);
	EXPECT_EQ(first.line, 4);
	ASSERT_EQ(first.argc, 3);
	EXPECT_STREQ(first.argv[0], "prog");
	EXPECT_STREQ(first.argv[1], "a");
	EXPECT_STREQ(first.argv[2], "b");
	// The null pointer right after the argc entries ends the vector in the form that the exec
	// calls take.
	EXPECT_EQ(first.argv[3], nullptr);
	EXPECT_EQ(list->tests[1].limit_s, (unsigned)RUNNER_LIMIT_DEFAULT_S);
	// A '#' starts a comment even inside a word, so "prog#glued" is just prog.
	EXPECT_EQ(list->tests[1].argc, 1);
	EXPECT_EQ(list->tests[1].line, 5);
	EXPECT_EQ(list->tests[2].limit_s, 86400u);
	EXPECT_EQ(list->tests[2].line, 6);
}

TEST_F(RunnerLoad, BoundsAreKeptAndOneBeyondIsRefused)
{
	struct Case {
		const char *what;
		std::string content;
		std::string reason;	// "" when the file loads
	};
	// Neither the program name nor the limit counts towards the 64 arguments. "prog" and 4092
	// spaces make 4096 characters, the longest line that loads, yet the line with 10000 comment
	// characters loads too: the bound does not take in comment text.
	const Case cases[] = {
		{"256 tests", lines(256, "prog"), ""},
		{"257 tests", lines(257, "prog"), "line 257: more than 256 tests"},
		{"64 arguments", "limit=9 prog" + words(64) + "\n", ""},
		{"65 arguments", "prog" + words(65) + "\n", "line 1: more than 64 arguments"},
		{"65 arguments after a limit", "limit=9 prog" + words(65) + "\n", "line 1: more than 64 arguments"},
		{"4096 characters", "prog" + std::string(4092, ' ') + "\n", ""},
		{"4097 characters", "prog" + std::string(4093, ' ') + "\n", "line 1: line longer than 4096 characters"},
		{"long comment", "prog #" + std::string(10000, 'c') + "\n", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err = load(c.content);
		if (c.reason.empty())
			EXPECT_EQ(err, "");
		else
			EXPECT_EQ(err, file() + " " + c.reason);
	}
}

TEST_F(RunnerLoad, InvalidFilesAreRefusedWithFileAndLine)
{
	struct Case {
		std::string content;
		std::string reason;
	};
	const Case cases[] = {
		{"", ": no test in the file"},
		{"# nothing\n\n", ": no test in the file"},
		{"prog\nlimit=0 prog\n", " line 2: bad time limit (1 to 86400 seconds)"},
		{"limit=86401 prog\n", " line 1: bad time limit (1 to 86400 seconds)"},
		{"limit=5s prog\n", " line 1: bad time limit (1 to 86400 seconds)"},
		{"limit= prog\n", " line 1: bad time limit (1 to 86400 seconds)"},
		{"limit=5\n", " line 1: no program after the time limit"},
		{"../bin/prog\n", " line 1: program name with '/' refused"},
		{"/bin/sh\n", " line 1: program name with '/' refused"},
		{".prog\n", " line 1: program name starting with '.' refused"},
		{"\n\nmissing x\n", " line 3: no such program missing in " + bin + ": No such file or directory"},
		{"mis\x01sing\xff\n", " line 1: no such program mis\\x01sing\\xff in " + bin + ": No such file or directory"},
		{"noexec\n", " line 1: the program noexec is not an executable regular file"},
		{"subdir\n", " line 1: the program subdir is not an executable regular file"},
		{std::string("prog\nprog \0x\n", 12), " line 2: zero byte in the line"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.reason);
		EXPECT_EQ(load(c.content), file() + c.reason);
		EXPECT_EQ(list->count, 0);
	}
}

// A file outside the suite's options and scripts folders may not be an
// option file at all: its words stay out of the reason, but for a program of
// the bin folder, whose name shows nothing of the file.
TEST_F(RunnerLoad, AFileOutsideTheSuiteHasOnlyTheLineNamed)
{
	EXPECT_EQ(load("secret words\n", "elsewhere"),
		  file("elsewhere") + " line 1: no such program in " + bin + ": No such file or directory");
	EXPECT_EQ(load("noexec\n", "elsewhere"), file("elsewhere") + " line 1: the program noexec is not an executable regular file");
	// Through a link into the options folder, it is still the other file.
	dir.write("elsewhere/secret.tvopt", "secret words\n");
	std::string link = dir.mkdir("options") + "/link.tvopt";
	ASSERT_EQ(symlink(dir.file("elsewhere/secret.tvopt").c_str(), link.c_str()), 0);
	char err[RUNNER_ERR_MAX] = "";
	EXPECT_EQ(runner_load(link.c_str(), bin.c_str(), list.get(), err, sizeof err), -1);
	EXPECT_EQ(std::string(err), link + " line 1: no such program in " + bin + ": No such file or directory");
	EXPECT_EQ(load("secret words\n", "scripts"),
		  file("scripts") + " line 1: no such program secret in " + bin + ": No such file or directory");
}

TEST_F(RunnerLoad, UnreadableFilesAreRefused)
{
	char err[RUNNER_ERR_MAX];
	std::string missing = dir.file("none.tvopt");
	EXPECT_EQ(runner_load(missing.c_str(), bin.c_str(), list.get(), err, sizeof err), -1);
	EXPECT_EQ(std::string(err), "cannot open " + missing + ": No such file or directory");
	// Opening a folder for reading succeeds, so a failed open alone would not refuse it.
	EXPECT_EQ(runner_load(bin.c_str(), bin.c_str(), list.get(), err, sizeof err), -1);
	EXPECT_EQ(std::string(err), bin + " is not a regular file");
	// A FIFO with no writer is refused at once, not waited on.
	std::string fifo = dir.file("fifo.tvopt");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// A plain open of such a FIFO for reading blocks, so the load runs in a child with 5 s to
	// finish: a wait shows up as timed_out and does not hang the whole test program.
	ts::ProcessResult r = ts::run_in_child([&] {
		char child_err[RUNNER_ERR_MAX];
		std::unique_ptr<runner_list> child_list(new runner_list());
		int rc = runner_load(fifo.c_str(), bin.c_str(), child_list.get(), child_err, sizeof child_err);
		printf("%d %s", rc, child_err);
	}, std::chrono::seconds(5));
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, "-1 " + fifo + " is not a regular file");
}

// A test whose output never stops coming is still stopped at its time limit:
// the output is read as it comes, and the limit counts all the same. The
// reader here takes a few bytes at a time, so that output is always waiting.
TEST_F(RunnerLoad, OutputThatNeverStopsComingDoesNotHoldOffTheTimeLimit)
{
	dir.write("bin/flood", "#!/bin/sh\nexec yes flood\n");
	chmod((bin + "/flood").c_str(), 0755);
	ASSERT_EQ(load("limit=1 flood\n"), "");
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	struct Reader {
		int fd;
		long bytes = 0;
		static int take(void *arg)
		{
			Reader *r = static_cast<Reader *>(arg);
			char buf[64];
			ssize_t got = read(r->fd, buf, sizeof buf);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			if (got > 0)
				r->bytes += got;
			return got == 0 || (got == -1 && errno != EAGAIN && errno != EINTR) ? 0 : 1;
		}
	} reader{fds[0]};
	runner_proc proc;
	runner_result res;
	ASSERT_EQ(runner_spawn(&list->tests[0], bin.c_str(), fds[1], &proc, &res), 0);
	close(fds[1]);
	// Should the limit not hold, the test ends anyway (and fails), not hangs.
	std::atomic<bool> done{false};
	std::thread guard([&] {
		for (int i = 0; i < 300 && !done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (!done)
			killpg(proc.pid, SIGKILL);
	});
	runner_output out = {fds[0], Reader::take, &reader};
	auto since = std::chrono::steady_clock::now();
	runner_wait_output(&proc, &list->tests[0], -1, &out, &res);
	double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
	done = true;
	guard.join();
	close(fds[0]);
	EXPECT_EQ(res.end, RUNNER_TIMED_OUT);
	EXPECT_LT(waited, 1 + RUNNER_GRACE_S + 3.0);
	EXPECT_GT(reader.bytes, 0);
}

}  // namespace
