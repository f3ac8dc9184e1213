// Helpers shared by the project's tests: temporary folders and key files,
// copies of the suite, child processes with captured output (as this user or
// as one without privileges), and bounded waiting.
//
// Library state is process-wide, so every case that ends a process or needs a
// fresh library runs in a child of its own (run_in_child). Every test uses its
// own key file (KeyFile) and never the host's agent; the tests' main (see
// test_main.cpp) gives each test process a key file and a console lock key of
// its own before the first test, for library code that a test runs without
// naming its own.
//
// Nothing here runs a shell: files are copied and removed with
// std::filesystem, programs (gencat too) run through fork and exec with an
// argument list, so a build tree under a folder named "it's a b" or a path of
// 500 characters is handled like any other.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ts {

using namespace std::chrono_literals;

// The user and group without privileges that attack and privilege tests run
// as (nobody and nogroup on Debian).
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Who may enter a temporary folder.
enum class Reach {
	owner,		// mode 0700, under $TMPDIR (or /tmp)
	everyone,	// mode 0755, directly under /tmp, whose parents anyone may
			// search: a user without privileges reaches what lies in it,
			// wherever the build tree is and whatever TMPDIR says
};

// A temporary folder, removed with everything in it when the object goes in
// the process that made it. A forked child that destroys a copy (a static
// object's destructor when the child calls exit) leaves the folder to its
// maker; a folder still there when its maker ends through exit (a library
// child ending a test program, say) is removed by the maker's exit handlers.
class TempDir {
public:
	TempDir();
	explicit TempDir(Reach reach);
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	// Writes content to the file name inside the folder (made with its
	// parents, each as open as the folder). Returns the file's path.
	std::string write(const std::string &name, const std::string &content) const;
	// Makes the folder name inside this one, with its parents, each as open
	// as this folder. Returns its path.
	std::string mkdir(const std::string &name) const;
	Reach reach() const { return reach_; }

private:
	std::string path_;
	Reach reach_ = Reach::owner;
	pid_t maker_;
};

struct ProcessResult {
	pid_t pid = -1;
	bool exited = false;	// ended through exit; exit_code holds the status
	int exit_code = -1;
	int term_signal = 0;	// ended by this signal
	bool timed_out = false;	// was killed after the time limit
	std::string out;	// standard output
	std::string err;	// standard error
};

// Runs body in a forked child and waits at most `timeout` for it (then kills
// it). Standard output and error are captured. A body that returns ends the
// child with status 0, without exit handlers.
ProcessResult run_in_child(const std::function<void()> &body,
			   std::chrono::milliseconds timeout = 20s);

struct ProgramOptions {
	std::vector<std::string> env;		// "NAME=value" settings added to the environment
	std::vector<std::string> env_unset;	// names removed from the environment
	std::string cwd;			// working folder, empty for the current one
	std::chrono::milliseconds timeout = 30s;
	// When set, the child drops to this user before it changes folder and
	// runs the program: no supplementary groups, group id `group`, real,
	// effective and saved user id `user` (needs the super-user; a child that
	// cannot drop ends with status 125 and says why on standard error).
	std::optional<uid_t> user{};
	gid_t group = kNogroup;
};

// Runs a program (argv[0] is its path, not searched) and waits for it.
ProcessResult run_program(const std::vector<std::string> &argv, const ProgramOptions &options = {});

// Runs a program as user `user` (by default nobody, group nogroup) through
// fork and exec with an argument list. The program and its folders must be
// reachable by that user: use a SuiteCopy made with Reach::everyone
// (PublicSuite) rather than the build tree, which may lie in a 0700 folder.
ProcessResult run_as_user(const std::vector<std::string> &argv, ProgramOptions options = {},
			  uid_t user = kNobody);

// True when this process may drop to another user (it runs as the super-user).
bool can_drop_privileges();

// A program running in the background while the test goes on; stopped by pid
// (SIGKILL) when the object goes, if it has not been stopped before.
class BackgroundProcess {
public:
	BackgroundProcess(const std::vector<std::string> &argv, const ProgramOptions &options = {});
	~BackgroundProcess();
	BackgroundProcess(const BackgroundProcess &) = delete;
	BackgroundProcess &operator=(const BackgroundProcess &) = delete;

	pid_t pid() const { return pid_; }
	bool running();
	// Sends sig and waits at most timeout for the end; captured output included.
	ProcessResult stop(int sig, std::chrono::milliseconds timeout = 10s);
	// Waits at most timeout for the program to end by itself.
	ProcessResult wait(std::chrono::milliseconds timeout = 10s);
	// What the program has written to its standard output so far.
	std::string output_so_far() const;
	// What it has written to its standard error so far.
	std::string errors_so_far() const;

private:
	ProcessResult finish(std::chrono::milliseconds timeout);
	pid_t pid_ = -1;
	bool reaped_ = false;
	int status_ = 0;	// its wait status once reaped
	std::string out_path_, err_path_;
	TempDir output_dir_;
};

// An agent key file of the test's own: a temporary folder holding diagmond.pid
// whose first line is `pid` (this process by default, so it counts as live).
// ftok keeps only 16 bits of a file's inode number, so two key files can give
// the same keys; a file whose keys already name a queue, or are those of
// another test's key file, is not used.
class KeyFile {
public:
	explicit KeyFile(pid_t pid);
	KeyFile();
	// In a folder that `reach` may enter (Reach::everyone for a key file
	// that a user without privileges must reach).
	KeyFile(pid_t pid, Reach reach);
	~KeyFile();	// removes the test message queue made on it (in the maker only)
	KeyFile(const KeyFile &) = delete;
	KeyFile &operator=(const KeyFile &) = delete;
	const std::string &path() const { return path_; }
	const TempDir &dir() const { return *dir_; }
	// The environment setting that points the suite's programs at this file.
	std::string env() const;
	// Sets that variable in this process (for code run in a child of it).
	void export_to_environment() const;
	// Whether a queue names this file's key for proj now: one that a
	// process other than a test made under the same key after this file
	// was chosen (tests claim their files' keys from each other).
	bool key_in_use(int proj) const;

private:
	std::unique_ptr<TempDir> dir_;
	std::string path_;
	pid_t maker_;
	int claim_ = -1;	// this file's keys, claimed among the tests that run at once
};

// A console lock key of the test's own: a System V key that names no
// semaphore set when it is chosen. The set the library makes on it is removed
// when the object goes, in the process that made the object.
class ConsoleKey {
public:
	ConsoleKey();
	~ConsoleKey();
	ConsoleKey(const ConsoleKey &) = delete;
	ConsoleKey &operator=(const ConsoleKey &) = delete;
	key_t key() const { return key_; }
	// "KIV_CONSOLE_SEM_KEY=<key>", for a program's environment.
	std::string env() const;
	void export_to_environment() const;

private:
	key_t key_;
	pid_t maker_;
};

// A copy of the suite's layout under a temporary root: <root>/kiv/bin for
// programs (copied from the build tree's suite, or any file),
// <root>/kiv/options and <root>/kiv/scripts for option files and suite
// scripts, and <root>/locale/C/LC_MESSAGES holding the build's message files
// and catalogues. `under` puts the root that many folders deeper (the tests
// of long paths); otherwise the root is a short temporary folder, so a launch
// from it never depends on where the build tree lies.
class SuiteCopy {
public:
	explicit SuiteCopy(const std::vector<std::string> &programs = {}, const std::string &under = "");
	// The same, in a folder that `reach` may enter.
	SuiteCopy(const std::vector<std::string> &programs, const std::string &under, Reach reach);
	const std::string &root() const { return root_; }
	std::string bin() const { return root_ + "/kiv/bin"; }
	std::string options() const { return root_ + "/kiv/options"; }
	std::string scripts() const { return root_ + "/kiv/scripts"; }
	std::string locale() const { return root_ + "/locale/C/LC_MESSAGES"; }
	std::string program(const std::string &name) const { return bin() + "/" + name; }
	// Copies the file at path into bin as name (mode 0755).
	void add_program(const std::string &path, const std::string &name) const;
	// Writes an executable file (a shell script, say) into bin.
	void add_script(const std::string &name, const std::string &body) const;
	// Writes an option file into kiv/options; returns its path.
	std::string add_option_file(const std::string &name, const std::string &content) const;
	// Writes a suite script (what scriptrun NAME runs) into kiv/scripts;
	// returns its path.
	std::string add_suite_script(const std::string &name, const std::string &content) const;
	// Writes NAME.msg into the locale folder and compiles NAME.cat from it
	// with the system's gencat.
	void add_catalogue(const std::string &name, const std::string &msg_text) const;
	// Copies every program, option file and suite script of the build's
	// suite into this copy (the locale files are always there).
	void add_whole_suite() const;

private:
	TempDir dir_;
	std::string root_;
};

// The whole built suite, every program, option file, script and locale file,
// copied to a short folder under /tmp that every user may enter (each folder
// 0755, each program 0755, each other file 0644): what a test runs as a user
// without privileges (run_as_user), or what needs the suite outside a build
// tree that may lie in a 0700 folder or deep down a long path. Add files with
// SuiteCopy's functions; a set-user-id copy is made by the test itself.
class PublicSuite : public SuiteCopy {
public:
	PublicSuite();
};

// Runs a shell command; throws when it fails. Never for a command that holds
// a path: paths may hold quotes and blanks. The project's tests use
// std::filesystem and run_program instead.
void shell(const std::string &command);

// Compiles the message text file msg_path with the system's gencat into the
// catalogue cat_path (fork and exec). Returns gencat's exit status, or -1 when
// it did not end normally; its output is returned in `output` when given.
int gencat(const std::string &cat_path, const std::string &msg_path, std::string *output = nullptr);

// Removes the queue, semaphore set or shared memory whose key ftok gives for
// path and each project id, if there is one and this user made it; true when
// one was removed.
bool remove_ipc_keyed_on(const std::string &path, const std::vector<int> &project_ids);

// A parametrized case's name for GoogleTest made of text: every character
// that is not an ASCII letter or digit becomes '_' ("size=4K" gives
// "size_4K"), so the name is short and the same in every build.
std::string test_name(const std::string &text);

// The current year as "%Y" formats it in local time.
std::string current_year();

// The path of a program in the build tree's suite.
std::string suite_program(const std::string &name);

// Waits until cond() holds, checking every few milliseconds, at most timeout.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s);

// The whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);

// True while signal sig sent to process pid waits to be taken (pending for
// the process or its main thread, as /proc shows). A process that has taken
// it, or is gone, has none pending: wait for this to turn false before
// checking what the signal did.
bool signal_pending(pid_t pid, int sig);

}  // namespace ts

#endif
