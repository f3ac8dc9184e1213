// Helpers shared by the project's tests: temporary folders and key files,
// child processes with captured output, and bounded waiting.
//
// Library state is process-wide, so every case that ends a process or needs a
// fresh library runs in a child of its own (run_in_child). Every test uses its
// own key file (KeyFile) and never the host's agent.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ts {

using namespace std::chrono_literals;

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	// Writes content to the file name inside the folder (made with its parents).
	std::string write(const std::string &name, const std::string &content) const;

private:
	std::string path_;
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
};

// Runs a program (argv[0] is its path, not searched) and waits for it.
ProcessResult run_program(const std::vector<std::string> &argv, const ProgramOptions &options = {});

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

private:
	ProcessResult finish(std::chrono::milliseconds timeout);
	pid_t pid_ = -1;
	bool reaped_ = false;
	std::string out_path_, err_path_;
	TempDir output_dir_;
};

// An agent key file of the test's own: a temporary folder holding diagmond.pid
// whose first line is `pid` (this process by default, so it counts as live).
// ftok keeps only 16 bits of a file's inode number, so two key files can give
// the same keys; a file whose keys already name a queue is not used.
class KeyFile {
public:
	explicit KeyFile(pid_t pid);
	KeyFile();
	~KeyFile();	// removes the test message queue made on it
	KeyFile(const KeyFile &) = delete;
	KeyFile &operator=(const KeyFile &) = delete;
	const std::string &path() const { return path_; }
	const TempDir &dir() const { return *dir_; }
	// The environment setting that points the suite's programs at this file.
	std::string env() const;
	// Sets that variable in this process (for code run in a child of it).
	void export_to_environment() const;

private:
	std::unique_ptr<TempDir> dir_;
	std::string path_;
};

// A copy of the suite's layout under a temporary root: <root>/kiv/bin for
// programs (copied from the build tree's suite, or any file) and
// <root>/locale/C/LC_MESSAGES holding the build's message files and
// catalogues. `under` puts the root that many folders deeper.
class SuiteCopy {
public:
	explicit SuiteCopy(const std::vector<std::string> &programs = {}, const std::string &under = "");
	const std::string &root() const { return root_; }
	std::string bin() const { return root_ + "/kiv/bin"; }
	std::string locale() const { return root_ + "/locale/C/LC_MESSAGES"; }
	std::string program(const std::string &name) const { return bin() + "/" + name; }
	// Copies the file at path into bin as name.
	void add_program(const std::string &path, const std::string &name) const;
	// Writes an executable file (a shell script, say) into bin.
	void add_script(const std::string &name, const std::string &body) const;
	// Writes NAME.msg into the locale folder and compiles NAME.cat from it
	// with the system's gencat.
	void add_catalogue(const std::string &name, const std::string &msg_text) const;

private:
	TempDir dir_;
	std::string root_;
};

// Runs a shell command; throws when it fails.
void shell(const std::string &command);

// The current year as "%Y" formats it in local time.
std::string current_year();

// The path of a program in the build tree's suite.
std::string suite_program(const std::string &name);

// Waits until cond() holds, checking every few milliseconds, at most timeout.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s);

// The whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace ts

#endif
