#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keyfile.h"

namespace ts {

namespace {

using Clock = std::chrono::steady_clock;

void remove_tree(const std::string &path)
{
	std::string cmd = "rm -rf -- '" + path + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "test support: could not remove %s\n", path.c_str());
}

void fill_result(ProcessResult &r, int status)
{
	if (WIFEXITED(status)) {
		r.exited = true;
		r.exit_code = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		r.term_signal = WTERMSIG(status);
	}
}

// Reads both pipes until they close or the deadline passes; returns false on
// time-out.
bool collect(int out_fd, int err_fd, std::string &out, std::string &err, Clock::time_point deadline)
{
	struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	std::string *sinks[2] = {&out, &err};
	int open_fds = 2;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
		if (left.count() <= 0)
			return false;
		int rc = poll(fds, 2, (int)left.count());
		if (rc < 0 && errno == EINTR)
			continue;
		if (rc <= 0)
			return rc == 0 ? false : true;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t got = read(fds[i].fd, buf, sizeof buf);
			if (got > 0) {
				sinks[i]->append(buf, (size_t)got);
			} else if (got == 0 || errno != EINTR) {
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	return true;
}

int wait_with_deadline(pid_t pid, Clock::time_point deadline, bool &timed_out)
{
	int status = 0;
	for (;;) {
		pid_t got = waitpid(pid, &status, WNOHANG);
		if (got == pid)
			return status;
		if (got < 0 && errno != EINTR)
			return 0;
		if (Clock::now() >= deadline) {
			timed_out = true;
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return status;
		}
		std::this_thread::sleep_for(2ms);
	}
}

void apply_environment(const ProgramOptions &options)
{
	for (const std::string &name : options.env_unset)
		unsetenv(name.c_str());
	for (const std::string &setting : options.env) {
		size_t eq = setting.find('=');
		if (eq != std::string::npos)
			setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
	}
}

[[noreturn]] void exec_program(const std::vector<std::string> &argv, const ProgramOptions &options)
{
	apply_environment(options);
	if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
		perror("test support: chdir");
		_exit(126);
	}
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execv(args[0], args.data());
	perror("test support: execv");
	_exit(127);
}

}  // namespace

TempDir::TempDir()
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
			      "/tolvar-test-XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
	path_ = buf.data();
}

TempDir::~TempDir()
{
	remove_tree(path_);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
	std::string full = file(name);
	size_t slash = full.rfind('/');
	std::string cmd = "mkdir -p -- '" + full.substr(0, slash) + "'";
	if (system(cmd.c_str()) != 0)
		throw std::runtime_error("mkdir -p failed for " + full);
	std::ofstream f(full, std::ios::binary);
	f << content;
	if (!f)
		throw std::runtime_error("could not write " + full);
	return full;
}

ProcessResult run_in_child(const std::function<void()> &body, std::chrono::milliseconds timeout)
{
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(out_pipe[1], STDOUT_FILENO);
		dup2(err_pipe[1], STDERR_FILENO);
		body();
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);
	ProcessResult r;
	r.pid = pid;
	auto deadline = Clock::now() + timeout;
	collect(out_pipe[0], err_pipe[0], r.out, r.err, deadline);
	close(out_pipe[0]);
	close(err_pipe[0]);
	fill_result(r, wait_with_deadline(pid, deadline, r.timed_out));
	return r;
}

ProcessResult run_program(const std::vector<std::string> &argv, const ProgramOptions &options)
{
	return run_in_child([&] { exec_program(argv, options); }, options.timeout);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const ProgramOptions &options)
{
	out_path_ = output_dir_.file("stdout");
	err_path_ = output_dir_.file("stderr");
	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork failed");
	if (pid_ == 0) {
		int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (out >= 0)
			dup2(out, STDOUT_FILENO);
		if (err >= 0)
			dup2(err, STDERR_FILENO);
		exec_program(argv, options);
	}
}

BackgroundProcess::~BackgroundProcess()
{
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool BackgroundProcess::running()
{
	if (reaped_)
		return false;
	int status;
	pid_t got = waitpid(pid_, &status, WNOHANG);
	if (got == pid_) {
		reaped_ = true;
		return false;
	}
	return true;
}

ProcessResult BackgroundProcess::finish(std::chrono::milliseconds timeout)
{
	ProcessResult r;
	r.pid = pid_;
	if (!reaped_) {
		fill_result(r, wait_with_deadline(pid_, Clock::now() + timeout, r.timed_out));
		reaped_ = true;
	}
	r.out = read_file(out_path_);
	r.err = read_file(err_path_);
	return r;
}

ProcessResult BackgroundProcess::stop(int sig, std::chrono::milliseconds timeout)
{
	if (!reaped_)
		kill(pid_, sig);
	return finish(timeout);
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
	return finish(timeout);
}

std::string BackgroundProcess::output_so_far() const
{
	return read_file(out_path_);
}

namespace {

bool keys_in_use(const std::string &path)
{
	for (int proj : {(int)KIV_PROJ_COMMAND, (int)KIV_PROJ_REPORT, (int)KIV_PROJ_TESTMSG}) {
		key_t key = ftok(path.c_str(), proj);
		if (key != (key_t)-1 && msgget(key, 0) >= 0)
			return true;
	}
	return false;
}

}  // namespace

KeyFile::KeyFile(pid_t pid)
{
	// Files tried before stay until the end, so their inodes are not reused.
	std::vector<std::unique_ptr<TempDir>> tried;
	for (int attempt = 0; attempt < 16; attempt++) {
		auto dir = std::make_unique<TempDir>();
		std::string path = dir->write("diagmond.pid", std::to_string(pid) + "\n");
		if (!keys_in_use(path) || attempt == 15) {
			dir_ = std::move(dir);
			path_ = path;
			return;
		}
		tried.push_back(std::move(dir));
	}
}

KeyFile::~KeyFile()
{
	// The library creates the test message queue on the key file and never
	// removes it.
	key_t key = ftok(path_.c_str(), KIV_PROJ_TESTMSG);
	int queue = key == (key_t)-1 ? -1 : msgget(key, 0);
	if (queue >= 0)
		msgctl(queue, IPC_RMID, nullptr);
}

KeyFile::KeyFile() : KeyFile(getpid()) {}

std::string KeyFile::env() const
{
	return std::string(KIV_PIDFILE_ENV) + "=" + path_;
}

void KeyFile::export_to_environment() const
{
	setenv(KIV_PIDFILE_ENV, path_.c_str(), 1);
}

void shell(const std::string &command)
{
	if (system(command.c_str()) != 0)
		throw std::runtime_error("command failed: " + command);
}

SuiteCopy::SuiteCopy(const std::vector<std::string> &programs, const std::string &under)
{
	root_ = dir_.path() + (under.empty() ? "" : "/" + under);
	shell("mkdir -p '" + bin() + "' '" + root_ + "/locale/C' && cp -rp '" SUITE_LOCALE_DIR "' '" + root_ +
	      "/locale/C/'");
	for (const std::string &p : programs)
		add_program(suite_program(p), p);
}

void SuiteCopy::add_program(const std::string &path, const std::string &name) const
{
	shell("cp '" + path + "' '" + program(name) + "'");
}

void SuiteCopy::add_script(const std::string &name, const std::string &body) const
{
	std::ofstream(program(name)) << body;
	chmod(program(name).c_str(), 0755);
}

void SuiteCopy::add_catalogue(const std::string &name, const std::string &msg_text) const
{
	std::string msg = locale() + "/" + name + ".msg";
	std::ofstream(msg) << msg_text;
	shell(std::string(GENCAT_PROGRAM) + " '" + locale() + "/" + name + ".cat' '" + msg + "'");
}

std::string current_year()
{
	time_t now = time(nullptr);
	struct tm local;
	localtime_r(&now, &local);
	char year[12];
	strftime(year, sizeof year, "%Y", &local);
	return year;
}

std::string suite_program(const std::string &name)
{
	return std::string(SUITE_BIN_DIR) + "/" + name;
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
	auto deadline = Clock::now() + timeout;
	while (!cond()) {
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

}  // namespace ts
