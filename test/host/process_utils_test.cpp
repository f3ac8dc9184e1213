// Process chores on real files and processes: check_exe, check_path (also in
// set-user-id execution), system_kiv and the super-user check.
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_fields.h"
#include "libtest.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The ids a child takes on when it gives up root. They are plain numbers, so no user or group
// lookup is needed.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// The longest path check_path composes from a PATH entry and the program name.
constexpr size_t kComposeMax = 199;

// getcwd reports a path without symbolic links, so expected folders must be resolved the same way
// before they are compared. A path that realpath cannot resolve comes back unchanged.
std::string real_path(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// The mode is set by chmod after the file is written, so the umask cannot take bits away from it.
// A failure is recorded but does not end the test, and the path is returned all the same.
std::string make_file(const ts::TempDir &dir, const std::string &name, const std::string &content,
		      mode_t mode)
{
	std::string path = dir.write(name, content);
	if (chmod(path.c_str(), mode) != 0)
		ADD_FAILURE() << "chmod " << path << ": " << strerror(errno);
	return path;
}

// Gives up root for good in a child; false when that fails.
bool drop_to_nobody()
{
	// The order matters: once setuid has given up root, the process may no longer change its
	// groups. The first step that fails ends the chain.
	return setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0;
}

TEST(CheckExe, WantsANonEmptyRegularFileWithOwnerExecute)
{
	ts::TempDir dir;
	std::string good = make_file(dir, "good", "#!/bin/sh\n", 0755);
	std::string link = dir.file("link");
	ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
	// The owner's execute bit decides: 0100 passes, while 0655, executable for group and others
	// only, does not. Asking access() as root would accept 0655. A symbolic link is judged by its
	// target, and a folder is refused although its execute bits are set.
	const struct {
		std::string path;
		int expected;
	} cases[] = {
		{good, 0},
		{make_file(dir, "owner_only", "x", 0100), 0},
		{link, 0},
		{make_file(dir, "empty", "", 0755), -1},
		{make_file(dir, "not_exec", "x", 0644), -1},
		{make_file(dir, "group_other_exec", "x", 0655), -1},
		{dir.path(), -1},
		{dir.file("missing"), -1},
		{"", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check_exe(c.path.c_str()), c.expected) << c.path;
	EXPECT_EQ(check_exe(nullptr), -1);
}

// A tree of folders and programs for the check_path cases.
class CheckPath : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Set before the rest because at() and make_cut_decoy build on it.
		root_ = real_path(dir_.path());
		// This file brings the folder "start" into being, a starting point that holds no program.
		make_file(dir_, "start/readme", "not a program", 0644);
		make_file(dir_, "bin/mytest", "#!/bin/sh\n", 0755);
		make_file(dir_, "a/other", "#!/bin/sh\n", 0755);
		make_file(dir_, "a/prog_noexec", "#!/bin/sh\n", 0644);
		make_file(dir_, "b/prog", "#!/bin/sh\n", 0755);
		make_file(dir_, "c/prog", "#!/bin/sh\n", 0755);
		// An entry that holds the program but is too long to compose, and a
		// program of a long name. Each also has an executable at the name
		// that a composition cut to the buffer would give, so that cutting
		// instead of passing over shows.
		long_entry_ = "long/" + std::string(60, 'd') + "/" + std::string(150, 'f');
		// The entry alone has 5 + 60 + 1 + 150 = 216 characters, past the limit whatever the
		// root's length. With a root of 20 characters the f's begin at offset 87, so a cut at 199
		// leaves 112 of them, and the decoy lies beside the real folder.
		make_file(dir_, long_entry_ + "/prog", "#!/bin/sh\n", 0755);
		make_cut_decoy(at(long_entry_) + "/prog");
		// The name is short enough for a file system's usual 255 bytes, yet too long once a folder
		// stands before it.
		long_name_ = std::string(195, 'p');
		make_file(dir_, "b/" + long_name_, "#!/bin/sh\n", 0755);
		make_cut_decoy(at("b/" + long_name_));
	}

	// An executable at the first 199 characters of full.
	void make_cut_decoy(const std::string &full)
	{
		std::string cut = full.substr(0, kComposeMax);
		size_t slash = cut.rfind('/');
		// The path must be longer than the cut, and the cut must end inside a name below a
		// subfolder of the root, not at a slash. The assertion returns from this helper only, but
		// googletest skips the test body after a fatal failure during SetUp.
		ASSERT_TRUE(full.size() > kComposeMax && slash > root_.size() && slash + 1 < cut.size())
			<< "the temporary folder's name is too long for this fixture: " << root_;
		// Drops the root and its slash, since make_file takes names relative to the temporary
		// folder.
		make_file(dir_, cut.substr(root_.size() + 1), "#!/bin/sh\n", 0755);
	}

	// Runs check_path in a child that starts in `start` with argv[0] and
	// PATH (unset when path is null); returns its "cwd=" and "argv0=".
	std::map<std::string, std::string> run(const std::string &start, const std::string &argv0,
					       const char *path)
	{
		// The child keeps the changes of working directory and PATH away from the test process and
		// the cases that follow.
		ts::ProcessResult r = ts::run_in_child([&] {
			if (chdir((root_ + "/" + start).c_str()) != 0)
				_exit(2);
			if (path != nullptr)
				setenv("PATH", path, 1);
			else
				unsetenv("PATH");
			// check_path shortens argv[0] in place, so it gets a writable, terminated copy instead
			// of the string's constant text.
			std::vector<char> arg(argv0.begin(), argv0.end());
			arg.push_back('\0');
			char *argv[] = {arg.data(), nullptr};
			check_path(1, argv);
			char cwd[PATH_MAX];
			printf("cwd=%s\nargv0=%s\n", getcwd(cwd, sizeof cwd), argv[0]);
		});
		// A failed child does not stop the test here. A field it did not print then reads as an
		// empty string through the map's operator[].
		EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
		return fields(r.out);
	}

	std::string at(const std::string &sub) const { return root_ + "/" + sub; }

	ts::TempDir dir_;
	std::string root_;
	std::string long_entry_;
	std::string long_name_;
};

TEST_F(CheckPath, ChangesToTheFolderOfAPathInArgv0)
{
	// With a '/' in argv[0] no search is needed, hence no PATH. The name is cut at its last slash,
	// and the rest is both the new folder and the new argv[0].
	auto got = run("start", at("bin/mytest"), nullptr);
	EXPECT_EQ(got["cwd"], at("bin"));
	EXPECT_EQ(got["argv0"], at("bin"));

	// An empty start means the root itself, from which the relative "bin" can be reached.
	got = run("", "bin/mytest", nullptr);
	EXPECT_EQ(got["cwd"], at("bin"));
	EXPECT_EQ(got["argv0"], "bin");
}

TEST_F(CheckPath, AProgramInTheRootFolderLeavesTheWorkingDirectory)
{
	// Cutting "/mytest" at its last slash leaves an empty name, which names no folder to change
	// to.
	auto got = run("start", "/mytest", nullptr);
	EXPECT_EQ(got["cwd"], at("start"));
	EXPECT_EQ(got["argv0"], "");
}

TEST_F(CheckPath, SearchesPathEntriesSplitAtAnySeparator)
{
	// The expected folder equals the start when nothing is found. Folder "a" holds no "prog", so
	// the search has to go on past it. In the mixed case the entries are a, c and b, so c wins.
	// Starting in "c" with only "b" on PATH stays in "c": the working directory comes before PATH.
	const struct {
		const char *name;
		std::string path;
		std::string start;
		std::string expected;
	} cases[] = {
		{"colons", at("a") + ":" + at("b") + ":" + at("c"), "start", "b"},
		{"blanks", at("a") + " " + at("b"), "start", "b"},
		{"commas", at("a") + "," + at("b"), "start", "b"},
		{"newlines", at("a") + "\n" + at("b"), "start", "b"},
		{"runs of mixed separators, first entry wins", "::" + at("a") + " ,\n:" + at("c") + ",," + at("b") + "\n",
		 "start", "c"},
		{"not executable is not found", at("a"), "start", "start"},
		{"program in the working directory", at("b"), "c", "c"},
		{"entry too long to compose is passed over", at(long_entry_) + ":" + at("c"), "start", "c"},
	};
	for (const auto &c : cases) {
		auto got = run(c.start, "prog", c.path.c_str());
		EXPECT_EQ(got["cwd"], at(c.expected)) << c.name;
		EXPECT_EQ(got["argv0"], "prog") << c.name;
	}
	// Here the file does exist in "a", but with mode 0644, so the search must not accept it.
	EXPECT_EQ(run("start", "prog_noexec", at("a").c_str())["cwd"], at("start"));
	EXPECT_EQ(run("start", "prog", nullptr)["cwd"], at("start")) << "no PATH";
}

TEST_F(CheckPath, AProgramNameTooLongToComposeIsNotSearched)
{
	// Folder "b" holds both the program of the full name and the decoy of the cut one, so ending
	// up in "b" would show that either was taken.
	auto got = run("start", long_name_, at("b").c_str());
	EXPECT_EQ(got["cwd"], at("start"));
	EXPECT_EQ(got["argv0"], long_name_);
}

// In set-user-id execution argv[0] and PATH come from whoever started the
// program: the folder comes from the running program itself.
TEST(CheckPathSecure, TakesTheFolderOfTheRunningProgram)
{
	// Only a program owned by another user gains rights through the set-user-id bit: root makes
	// the file, and nobody runs it.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make a set-user-id program";
	// The set-user-id program must be reachable for the unprivileged user,
	// wherever the build tree and TMPDIR lie.
	ts::TempDir dir(ts::Reach::everyone);
	std::string root = real_path(dir.path());
	std::string probe = ts::read_file(HOST_PATH_PROBE);
	ASSERT_FALSE(probe.empty()) << HOST_PATH_PROBE;
	std::string program = make_file(dir, "real/prog", probe, 04755);
	// The same program without the set-user-id bit, in the one folder that PATH names. A search of
	// PATH would end here.
	make_file(dir, "decoy/prog", probe, 0755);
	// The unprivileged user must be able to pass through both folders, whatever the umask was when
	// they were made.
	ASSERT_EQ(chmod((root + "/real").c_str(), 0755), 0);
	ASSERT_EQ(chmod((root + "/decoy").c_str(), 0755), 0);

	// A secure case drops to nobody first, so that running root's file changes the effective user
	// id. The last case stays root, no id changes, and PATH is followed as usual. In the first
	// case argv[0] is still cut to "/fake/dir", although the folder comes from the program itself.
	const struct {
		const char *name;
		bool secure;
		std::string argv0;
		std::string expected_cwd;
		std::string expected_argv0;
	} cases[] = {
		{"secure, argv[0] with a '/'", true, "/fake/dir/prog", root + "/real", "/fake/dir"},
		{"secure, argv[0] found on PATH", true, "prog", root + "/real", "prog"},
		{"not secure, argv[0] found on PATH", false, "prog", root + "/decoy", "prog"},
	};
	std::string path_setting = "PATH=" + root + "/decoy";
	for (const auto &c : cases) {
		ts::ProcessResult r = ts::run_in_child([&] {
			// Starting in "/" keeps the start apart from both expected folders, so a check_path
			// that changed nothing would show.
			if (chdir("/") != 0 || (c.secure && !drop_to_nobody())) {
				perror("test set-up");
				_exit(3);
			}
			char *argv[] = {const_cast<char *>(c.argv0.c_str()), nullptr};
			char *envp[] = {const_cast<char *>(path_setting.c_str()), nullptr};
			// execve returns only when it fails, so the lines after it are the failure path.
			// Status 4 tells this from a failed set-up, which ends with 3.
			execve(program.c_str(), argv, envp);
			perror("execve");
			_exit(4);
		});
		ASSERT_TRUE(r.exited && r.exit_code == 0) << c.name << ": " << r.err;
		auto got = fields(r.out);
		EXPECT_EQ(got["cwd"], c.expected_cwd) << c.name;
		EXPECT_EQ(got["argv0"], c.expected_argv0) << c.name;
	}
}

TEST(SystemKiv, GivesTheRawWaitStatus)
{
	// In a raw wait status the exit code stands in the second byte and a killing signal in the low
	// bits: "exit 1" gives 1 << 8 = 256, while SIGTERM gives 15 itself. 127 is the shell's code
	// for a command it cannot find. The last command checks the name the shell was started under.
	const struct {
		const char *command;
		int expected;
	} cases[] = {
		{"exit 0", 0},
		{"exit 1", 256},
		{"exit 3", 3 << 8},
		{"kill -TERM $$", SIGTERM},
		{"/nonexistent/program", 127 << 8},
		{"test \"$0\" = sh", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(system_kiv(c.command), c.expected) << c.command;
	EXPECT_EQ(system_kiv(nullptr), -1);
}

// The signal bits of a mask from /proc/<pid>/status ("SigBlk:\t<hex>").
bool has_signal(const std::string &status, const std::string &field, int sig)
{
	size_t at = status.find(field + ":\t");
	// A missing field counts as a set signal, so an empty report fails the test's "blocked 0
	// ignored 0" instead of passing unnoticed.
	if (at == std::string::npos)
		return true;
	// The 2 skips the colon and the tab. strtoull stops at the line's end.
	unsigned long long mask = strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
	// Signal n is bit n - 1: SIGINT, number 2, is set in a mask of 0x2.
	return (mask >> (sig - 1)) & 1;
}

TEST(SystemKiv, TheCommandStartsWithDefaultSignalsEvenWhenTheCallerBlockedThem)
{
	ts::TempDir dir;
	std::string report = dir.file("status");
	ts::ProcessResult r = ts::run_in_child([&] {
		// Ignored signals and the blocked mask both survive fork and exec, so the command would
		// inherit them unless system_kiv resets them.
		struct sigaction ignore = {};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		sigset_t blocked;
		sigemptyset(&blocked);
		// A system()-like call handles SIGINT and SIGQUIT for its own wait. SIGUSR2 stands for the
		// signals it has no such reason to touch.
		for (int sig : {SIGINT, SIGQUIT, SIGUSR2}) {
			sigaction(sig, &ignore, nullptr);
			sigaddset(&blocked, sig);
		}
		sigprocmask(SIG_BLOCK, &blocked, nullptr);

		// The command names its output file from the child's folder: no path
		// of the test's is quoted into a shell command.
		if (chdir(dir.path().c_str()) != 0)
			_exit(99);
		// With exec, grep takes the shell's place, and /proc/self is then grep with the signal
		// state the command was given. A status of 0 also shows that matching lines were found.
		printf("status=%d\n", system_kiv("exec grep '^Sig' /proc/self/status > status"));
		std::string child = ts::read_file(report);
		for (int sig : {SIGINT, SIGQUIT, SIGUSR2})
			printf("child_%d=blocked %d ignored %d\n", sig, has_signal(child, "SigBlk", sig),
			       has_signal(child, "SigIgn", sig));

		// The caller's own state is as it was.
		sigset_t now;
		// Without a new set, sigprocmask only reads the current mask, as sigaction below only
		// reads the current action.
		sigprocmask(SIG_BLOCK, nullptr, &now);
		for (int sig : {SIGINT, SIGQUIT, SIGUSR2}) {
			struct sigaction action;
			sigaction(sig, nullptr, &action);
			printf("caller_%d=blocked %d ignored %d\n", sig, sigismember(&now, sig),
			       action.sa_handler == SIG_IGN);
		}
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["status"], "0") << r.out;
	for (int sig : {SIGINT, SIGQUIT, SIGUSR2}) {
		std::string s = std::to_string(sig);
		EXPECT_EQ(got["child_" + s], "blocked 0 ignored 0") << "signal " << sig << "\n" << r.out;
		EXPECT_EQ(got["caller_" + s], "blocked 1 ignored 1") << "signal " << sig;
	}
}

// volatile sig_atomic_t is the type a signal handler may write while the main flow reads it. Each
// signal has its own flag, so one arriving cannot hide that the other did not.
volatile sig_atomic_t g_sigint_seen = 0;
volatile sig_atomic_t g_sigquit_seen = 0;

void on_sigint(int)
{
	g_sigint_seen = 1;
}

void on_sigquit(int)
{
	g_sigquit_seen = 1;
}

// SIGINT and SIGQUIT caught by the two handlers above.
void catch_interrupts()
{
	struct sigaction action = {};
	sigemptyset(&action.sa_mask);
	action.sa_handler = on_sigint;
	sigaction(SIGINT, &action, nullptr);
	action.sa_handler = on_sigquit;
	sigaction(SIGQUIT, &action, nullptr);
}

TEST(SystemKiv, IgnoresInterruptsWhileWaitingAndRestoresTheHandlersAfter)
{
	ts::ProcessResult r = ts::run_in_child([] {
		catch_interrupts();

		// The command interrupts its caller while the caller waits.
		int status = system_kiv("kill -INT $PPID && kill -QUIT $PPID");
		printf("status=%d\nseen_while_waiting=%d %d\n", status, (int)g_sigint_seen, (int)g_sigquit_seen);

		struct sigaction now;
		sigaction(SIGINT, nullptr, &now);
		printf("sigint_restored=%d\n", now.sa_handler == on_sigint);
		sigaction(SIGQUIT, nullptr, &now);
		printf("sigquit_restored=%d\n", now.sa_handler == on_sigquit);
		raise(SIGINT);
		raise(SIGQUIT);
		printf("seen_after=%d %d\n", (int)g_sigint_seen, (int)g_sigquit_seen);
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["status"], "0") << r.out;
	EXPECT_EQ(got["seen_while_waiting"], "0 0");
	EXPECT_EQ(got["sigint_restored"], "1");
	EXPECT_EQ(got["sigquit_restored"], "1");
	EXPECT_EQ(got["seen_after"], "1 1");
}

// The action of sig in this process: "handler", "ignored" or "default".
std::string action_of(int sig, void (*handler)(int))
{
	struct sigaction now;
	sigaction(sig, nullptr, &now);
	return now.sa_handler == handler ? "handler" : now.sa_handler == SIG_IGN ? "ignored" : "default";
}

TEST(SystemKiv, AChildForkedWhileAnotherThreadWaitsHasItsOwnInterruptsBack)
{
	ts::TempDir dir;
	const std::string go = dir.file("go");
	ts::ProcessResult r = ts::run_in_child([&] {
		catch_interrupts();

		// A thread waits in system_kiv until the file appears (10 s at most).
		if (chdir(dir.path().c_str()) != 0)
			_exit(99);
		std::thread waiter([] { system_kiv("i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done"); });
		for (int i = 0; i < 1000 && action_of(SIGINT, on_sigint) != "ignored"; i++)
			usleep(10000);
		printf("parent_while_waiting=%s\n", action_of(SIGINT, on_sigint).c_str());
		fflush(stdout);

		pid_t child = fork();
		if (child == 0) {
			std::string before = action_of(SIGINT, on_sigint) + " " + action_of(SIGQUIT, on_sigquit);
			int status = system_kiv("true");
			std::string after = action_of(SIGINT, on_sigint) + " " + action_of(SIGQUIT, on_sigquit);
			printf("child_before=%s\nchild_status=%d\nchild_after=%s\n", before.c_str(), status, after.c_str());
			fflush(stdout);
			_exit(0);
		}
		int status = -1;
		waitpid(child, &status, 0);
		FILE *made = fopen(go.c_str(), "w");
		if (made != nullptr)
			fclose(made);
		waiter.join();
		printf("child_exit=%d\nparent_after=%s\n", status, action_of(SIGINT, on_sigint).c_str());
	});
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["parent_while_waiting"], "ignored") << r.out;
	EXPECT_EQ(got["child_before"], "handler handler") << r.out;
	EXPECT_EQ(got["child_status"], "0") << r.out;
	EXPECT_EQ(got["child_after"], "handler handler") << r.out;
	EXPECT_EQ(got["child_exit"], "0") << r.out;
	EXPECT_EQ(got["parent_after"], "handler") << r.out;
}

void on_sigint_other(int) {}
void on_sigquit_other(int) {}

// The program's two pairs of interrupt handlers; round k of the waiter below
// uses pair k % 2, so that actions kept by an earlier round are not this
// round's.
void (*const kIntHandlers[2])(int) = {on_sigint, on_sigint_other};
void (*const kQuitHandlers[2])(int) = {on_sigquit, on_sigquit_other};

// A thread enters and leaves system_kiv again and again, as the first and
// only waiter, while the test forks as fast as it can; each child checks that
// its SIGINT and SIGQUIT actions are the ones the program set last, neither
// ignored nor an earlier round's. A child that does not end within 5 s is
// killed and counted.
TEST(SystemKiv, ChildrenForkedWhileTheFirstWaiterIgnoresTheInterruptsGetTheProgramsOwnActions)
{
	constexpr int kForks = 1000;
	ts::ProcessResult r = ts::run_in_child(
		[&] {
			// The pair the program set last. The program forks only
			// between two settings of its own: a fork is not one moment
			// for the threads that go on, and a child could have the
			// actions from before a setting and the memory from after.
			static volatile sig_atomic_t pair = 0;
			std::mutex setting;
			catch_interrupts();
			std::atomic<bool> stop{false};
			std::thread waiter([&] {
				for (int k = 0; !stop.load(); k++) {
					std::unique_lock<std::mutex> hold(setting);
					struct sigaction action = {};
					sigemptyset(&action.sa_mask);
					action.sa_handler = kIntHandlers[k % 2];
					sigaction(SIGINT, &action, nullptr);
					action.sa_handler = kQuitHandlers[k % 2];
					sigaction(SIGQUIT, &action, nullptr);
					pair = k % 2;
					hold.unlock();
					system_kiv("true");
				}
			});
			int right = 0, wrong = 0, hung = 0;
			for (int i = 0; i < kForks && hung == 0; i++) {
				std::unique_lock<std::mutex> hold(setting);
				pid_t child = fork();
				if (child == 0) {
					struct sigaction now_int, now_quit;
					sigaction(SIGINT, nullptr, &now_int);
					sigaction(SIGQUIT, nullptr, &now_quit);
					bool own = now_int.sa_handler == kIntHandlers[pair] &&
						   now_quit.sa_handler == kQuitHandlers[pair];
					_exit(own ? 0 : 1);
				}
				hold.unlock();
				if (child == -1)
					break;
				int status = 0;
				if (!ts::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 5s)) {
					hung++;
					kill(child, SIGKILL);
					waitpid(child, nullptr, 0);
					continue;
				}
				(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? right : wrong)++;
			}
			stop.store(true);
			waiter.join();
			printf("right=%d\nwrong=%d\nhung=%d\n", right, wrong, hung);
		},
		120s);
	ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
	auto got = fields(r.out);
	EXPECT_EQ(got["wrong"], "0") << r.out;
	EXPECT_EQ(got["hung"], "0") << r.out;
	EXPECT_EQ(got["right"], std::to_string(kForks)) << r.out;
}

TEST(CheckSuperuser, LetsTheSuperUserGoOn)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "not running as root";
	ts::ProcessResult r = ts::run_in_child([] {
		check_superuser();
		printf("went on\n");
	});
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.out, "went on\n");
}

TEST(CheckSuperuser, EndsAnyOtherUserWithStatus1)
{
	ts::ProcessResult r = ts::run_in_child([] {
		// Root has to become another user first. A failed drop ends with 3, which cannot be
		// mistaken for the expected status 1.
		if (geteuid() == 0 && !drop_to_nobody()) {
			perror("dropping root");
			_exit(3);
		}
		check_superuser();
		printf("went on\n");
	});
	EXPECT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 1) << r.err;
	// The message is expected on standard output, with nothing on standard error, and "went on"
	// must not follow it.
	EXPECT_EQ(r.out, "ERROR: Must be super-user.\n");
	EXPECT_EQ(r.err, "");
}

}  // namespace
