#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keyfile.h"

namespace fs = std::filesystem;

namespace ts {

namespace {

using Clock = std::chrono::steady_clock;

// A failure is printed and not thrown, because this runs from a destructor and from an exit
// handler, where an escaping exception would end the process.
void remove_tree(const std::string &path)
{
	std::error_code ec;
	fs::remove_all(path, ec);
	if (ec)
		fprintf(stderr, "test support: could not remove %s: %s\n", path.c_str(), ec.message().c_str());
}

// The temporary folders alive in this process and its forked children, with
// the process that made each. A child that ends through exit (as the library
// ends a test program) never runs the destructors of its stack, so its exit
// handler removes the folders it made; the parent's stay for the parent.
struct LiveDir {
	std::string path;
	pid_t owner;
};
std::mutex g_live_mutex;
std::vector<LiveDir> *g_live = new std::vector<LiveDir>;	// outlives static destruction
std::once_flag g_live_handler;

void remove_own_dirs_at_exit()
{
	// A child forked while another thread held the lock cannot take it.
	if (!g_live_mutex.try_lock())
		return;
	pid_t self = getpid();
	for (const LiveDir &d : *g_live)
		if (d.owner == self)
			remove_tree(d.path);
	g_live->clear();
	g_live_mutex.unlock();
}

void register_dir(const std::string &path)
{
	// A forked child inherits both the registered handler and the spent once flag, so a single
	// registration also covers folders the child makes later.
	std::call_once(g_live_handler, [] { atexit(remove_own_dirs_at_exit); });
	std::lock_guard<std::mutex> hold(g_live_mutex);
	g_live->push_back({path, getpid()});
}

void unregister_dir(const std::string &path)
{
	std::lock_guard<std::mutex> hold(g_live_mutex);
	for (auto it = g_live->begin(); it != g_live->end(); ++it)
		if (it->path == path && it->owner == getpid()) {
			g_live->erase(it);
			return;
		}
}

// Throws unless every folder from path up to / may be searched by anyone.
void check_searchable_by_all(const std::string &path)
{
	// The walk starts with the path itself. The parent of the root is the root again, so without
	// the test at the end of the body the loop would not stop.
	for (fs::path p = fs::path(path); ; p = p.parent_path()) {
		struct stat st;
		if (stat(p.c_str(), &st) != 0)
			throw std::runtime_error("stat " + p.string() + ": " + strerror(errno));
		if (!(st.st_mode & S_IXOTH))
			throw std::runtime_error(p.string() + " cannot be searched by other users");
		if (p == p.root_path() || p.empty())
			return;
	}
}

void set_mode(const std::string &path, mode_t mode)
{
	if (chmod(path.c_str(), mode) != 0)
		throw std::runtime_error("chmod " + path + ": " + strerror(errno));
}

// Makes dir and the folders above it that are missing, each with mode 0755
// whatever the umask (the top folder decides who may enter).
void make_folders(const std::string &dir)
{
	// Collected from the deepest up and created in reverse. With only /tmp/x present, /tmp/x/a/b
	// gives b then a, and a is made first. EEXIST is accepted because another process may create a
	// folder between the check and mkdir.
	std::vector<fs::path> missing;
	for (fs::path p = fs::path(dir); !p.empty() && !fs::exists(p); p = p.parent_path())
		missing.push_back(p);
	for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
		if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
			throw std::runtime_error("mkdir " + it->string() + ": " + strerror(errno));
		set_mode(it->string(), 0755);
	}
}

// Copies a file with its modification time, as cp -p does: a message file
// and its catalogue keep their order in time, so the library finds no message
// file newer than its catalogue in a copy of the suite.
void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
	// One error code runs through all the steps: the first failure skips the rest and is thrown
	// with both paths. The time is set after the copy, since writing the contents would renew it;
	// the later chmod leaves it alone.
	std::error_code ec;
	fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
	fs::file_time_type when{};
	if (!ec)
		when = fs::last_write_time(from, ec);
	if (!ec)
		fs::last_write_time(to, when, ec);
	if (ec)
		throw std::runtime_error("copy " + from + " to " + to + ": " + ec.message());
	set_mode(to, mode);
}

void write_text(const std::string &path, const std::string &content, mode_t mode)
{
	{
		// The inner scope closes the stream, and so flushes it, before the mode is set and before
		// a caller can run the file as a script.
		std::ofstream f(path, std::ios::binary | std::ios::trunc);
		f << content;
		if (!f)
			throw std::runtime_error("could not write " + path);
	}
	set_mode(path, mode);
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
	// Both pipes are watched together. Reading one to its end first could leave the child blocked
	// on the other once that pipe is full, and neither side would go on.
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
			// A hang-up is also answered with a read, because data may still be in the pipe after
			// the writer has gone; only a read of 0 bytes ends it.
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t got = read(fds[i].fd, buf, sizeof buf);
			if (got > 0) {
				sinks[i]->append(buf, (size_t)got);
			} else if (got == 0 || errno != EINTR) {
				// poll ignores a negative descriptor, so the finished pipe drops out while the
				// other is still read. The caller closes the real descriptor.
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	return true;
}

// waitpid has no time limit, so this polls with WNOHANG every 2 ms. At the deadline the child is
// killed and then waited for without WNOHANG, which leaves no zombie and gives the final status:
// normally SIGKILL as term_signal, next to timed_out.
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
	// Removals come first, so a name in both lists ends up set.
	for (const std::string &name : options.env_unset)
		unsetenv(name.c_str());
	for (const std::string &setting : options.env) {
		// Only the first equals sign splits: "A=b=c" sets A to "b=c". A setting without one is
		// ignored, and "A=" sets an empty value.
		size_t eq = setting.find('=');
		if (eq != std::string::npos)
			setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
	}
}

// Drops to the user the options name: groups first, while the process may
// still change them.
void drop_to_user(const ProgramOptions &options)
{
	if (!options.user)
		return;
	if (setgroups(0, nullptr) != 0 || setgid(options.group) != 0 || setuid(*options.user) != 0) {
		fprintf(stderr, "test support: cannot run as user %u: %s\n", (unsigned)*options.user, strerror(errno));
		_exit(125);
	}
}

// Must run in a forked child, since it changes the environment, user and folder of the whole
// process. Failures show up as exit codes: 125 for the user, 126 for the folder, 127 for execv.
// They leave by _exit, so the exit handlers inherited from the test program do not run. The user
// changes before chdir, so that user needs access to the folder.
[[noreturn]] void exec_program(const std::vector<std::string> &argv, const ProgramOptions &options)
{
	apply_environment(options);
	drop_to_user(options);
	if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
		perror("test support: chdir");
		_exit(126);
	}
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	// execv does not search PATH, so the first argument must be a path. The program gets the
	// environment as changed above.
	execv(args[0], args.data());
	perror("test support: execv");
	_exit(127);
}

}  // namespace

TempDir::TempDir() : TempDir(Reach::owner) {}

// TMPDIR counts only for Reach::owner. A folder for everyone is always made in /tmp, after a check
// that other users can get through to it.
TempDir::TempDir(Reach reach) : reach_(reach), maker_(getpid())
{
	std::string base = "/tmp";
	const char *tmpdir = getenv("TMPDIR");
	if (reach == Reach::owner && tmpdir != nullptr && tmpdir[0] != '\0')
		base = tmpdir;
	if (reach == Reach::everyone)
		check_searchable_by_all(base);
	std::string pattern = base + "/tolvar-test-XXXXXX";
	// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
	// closing zero.
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
	path_ = buf.data();
	// Registered before the mode change: if set_mode throws, no destructor runs for this object,
	// and the exit handler is what removes the folder. mkdtemp creates it with mode 0700, hence
	// the wider mode for everyone.
	register_dir(path_);
	if (reach == Reach::everyone)
		set_mode(path_, 0755);
}

TempDir::~TempDir()
{
	if (getpid() != maker_)
		return;
	remove_tree(path_);
	unregister_dir(path_);
}

std::string TempDir::mkdir(const std::string &name) const
{
	std::string full = file(name);
	make_folders(full);
	return full;
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
	std::string full = file(name);
	make_folders(fs::path(full).parent_path().string());
	write_text(full, content, 0644);
	return full;
}

ProcessResult run_in_child(const std::function<void()> &body, std::chrono::milliseconds timeout)
{
	// O_CLOEXEC keeps the pipe ends from an executed program; the copies dup2 puts on standard
	// output and error do not carry the flag and stay open.
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	// Text still buffered at the fork would exist in both processes, and the child's copy would
	// turn up in the captured output.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(out_pipe[1], STDOUT_FILENO);
		dup2(err_pipe[1], STDERR_FILENO);
		body();
		// _exit does not flush stdio, so what body printed would be lost without these calls. It
		// also keeps the child from running the parent's exit handlers and static destructors.
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	// The parent must give up its write ends, or the pipes would never report end of file and
	// collect would always run to the deadline.
	close(out_pipe[1]);
	close(err_pipe[1]);
	ProcessResult r;
	r.pid = pid;
	auto deadline = Clock::now() + timeout;
	// The result can be ignored because the wait below uses the same deadline and does the
	// killing. If a grandchild holds a pipe open, collect lasts until the deadline, but timed_out
	// stays false when the child itself has ended.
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

ProcessResult run_as_user(const std::vector<std::string> &argv, ProgramOptions options, uid_t user)
{
	options.user = user;
	return run_program(argv, options);
}

bool can_drop_privileges()
{
	return geteuid() == 0;
}

// Output goes to files, so the process can run for long without anyone reading and without
// blocking on a full pipe, and output_so_far can look at it meanwhile.
BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const ProgramOptions &options)
{
	out_path_ = output_dir_.file("stdout");
	err_path_ = output_dir_.file("stderr");
	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork failed");
	if (pid_ == 0) {
		// Opened before exec_program changes the user: the folder is open to its owner only, but
		// descriptors already open keep working afterwards.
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
	// After reaping, the system may give the process id to another process, so reaped_ must be
	// checked before each kill. The folder with the output is a member and goes only after this
	// body, when the process has ended.
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool BackgroundProcess::running()
{
	if (reaped_)
		return false;
	pid_t got = waitpid(pid_, &status_, WNOHANG);
	if (got == pid_) {
		// waitpid hands out a status once, so it stays in status_ for a later finish.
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
		status_ = wait_with_deadline(pid_, Clock::now() + timeout, r.timed_out);
		reaped_ = true;
	}
	// Its status also when running() has reaped it.
	fill_result(r, status_);
	// Read only after the wait, so everything the process itself wrote is there, also when it was
	// killed at the deadline.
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

std::string BackgroundProcess::errors_so_far() const
{
	return read_file(err_path_);
}

namespace {

bool key_in_use(const std::string &path, int proj)
{
	key_t key = ftok(path.c_str(), proj);
	return key != (key_t)-1 && msgget(key, 0) >= 0;
}

bool keys_in_use(const std::string &path)
{
	for (int proj : {(int)KIV_PROJ_COMMAND, (int)KIV_PROJ_REPORT, (int)KIV_PROJ_TESTMSG})
		if (key_in_use(path, proj))
			return true;
	return false;
}

// Claims the keys of the file at path among the tests that run on this host
// at once: ftok keeps only 16 bits of the inode number and 8 of the device,
// so the files of two tests can name the same queues. The claim is an
// abstract socket named for the keys, which the kernel gives up with the
// last process holding it, so a killed test leaves no claim behind. The
// socket, -1 when another test holds the claim, -2 when none can be made.
int claim_keys(const std::string &path)
{
	key_t keys = ftok(path.c_str(), 0);
	int fd = keys == (key_t)-1 ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -2;
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	int len = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "tolvar-test-keys-%06x", (unsigned)keys);
	if (bind(fd, (struct sockaddr *)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) == 0)
		return fd;
	int error = errno;
	close(fd);
	return error == EADDRINUSE ? -1 : -2;
}

}  // namespace

KeyFile::KeyFile(pid_t pid) : KeyFile(pid, Reach::owner) {}

KeyFile::KeyFile(pid_t pid, Reach reach) : maker_(getpid())
{
	// Files tried before stay until the end, so their inodes are not reused.
	std::vector<std::unique_ptr<TempDir>> tried;
	for (int attempt = 0; attempt < 16; attempt++) {
		auto dir = std::make_unique<TempDir>(reach);
		std::string path = dir->write("diagmond.pid", std::to_string(pid) + "\n");
		int claim = claim_keys(path);
		if ((claim != -1 && !keys_in_use(path)) || attempt == 15) {
			dir_ = std::move(dir);
			path_ = path;
			claim_ = claim;
			return;
		}
		if (claim >= 0)
			close(claim);
		tried.push_back(std::move(dir));
	}
}

KeyFile::~KeyFile()
{
	if (claim_ >= 0)
		close(claim_);
	if (getpid() != maker_)
		return;
	// The library creates the test message queue on the key file and never
	// removes it. Only one that this user made goes: ftok keeps 16 bits of
	// the inode, so another test's file (one where a test plays a local
	// user) may name the same key.
	key_t key = ftok(path_.c_str(), KIV_PROJ_TESTMSG);
	int queue = key == (key_t)-1 ? -1 : msgget(key, 0);
	struct msqid_ds ds;
	if (queue >= 0 && msgctl(queue, IPC_STAT, &ds) == 0 && ds.msg_perm.cuid == geteuid())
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

bool KeyFile::key_in_use(int proj) const
{
	return ts::key_in_use(path_, proj);
}

void shell(const std::string &command)
{
	ProcessResult r = run_program({"/bin/sh", "-c", command});
	if (!r.exited || r.exit_code != 0)
		throw std::runtime_error("command failed: " + command + ": " + r.err);
}

// Returns the exit code, or -1 when the program was ended by a signal, as after a time-out. output
// receives standard output followed by standard error, not in the order they were written.
int gencat(const std::string &cat_path, const std::string &msg_path, std::string *output)
{
	ProcessResult r = run_program({GENCAT_PROGRAM, cat_path, msg_path});
	if (output != nullptr)
		*output = r.out + r.err;
	return r.exited ? r.exit_code : -1;
}

bool remove_ipc_keyed_on(const std::string &path, const std::vector<int> &project_ids)
{
	bool removed = false;
	for (int proj : project_ids) {
		key_t key = ftok(path.c_str(), proj);
		if (key == (key_t)-1)
			continue;
		// Only what this user made: another test's file (one where a test
		// plays a local user) may name the same key.
		int id = msgget(key, 0);
		struct msqid_ds msg;
		if (id >= 0 && msgctl(id, IPC_STAT, &msg) == 0 && msg.msg_perm.cuid == geteuid() &&
		    msgctl(id, IPC_RMID, nullptr) == 0)
			removed = true;
		id = semget(key, 0, 0);
		struct semid_ds sem;
		if (id >= 0 && semctl(id, 0, IPC_STAT, &sem) == 0 && sem.sem_perm.cuid == geteuid() &&
		    semctl(id, 0, IPC_RMID) == 0)
			removed = true;
		id = shmget(key, 0, 0);
		struct shmid_ds shm;
		if (id >= 0 && shmctl(id, IPC_STAT, &shm) == 0 && shm.shm_perm.cuid == geteuid() &&
		    shmctl(id, IPC_RMID, nullptr) == 0)
			removed = true;
	}
	return removed;
}

ConsoleKey::ConsoleKey() : maker_(getpid())
{
	// Keys above the ones people pick by hand, spread by process id; the
	// first that names no set is taken.
	key_t start = (key_t)(0x4b560000 + ((unsigned)getpid() & 0xffff) * 16);
	// Process 1000 starts at 0x4b563e80, as 1000 * 16 is 0x3e80, and process 1001 starts 16 keys
	// later. Ids that differ by 65536 share a start, and the search then moves on to the next free
	// key.
	for (key_t k = start; k < start + 4096; k++) {
		// Only ENOENT shows that the key is free; another error, such as a refused permission, can
		// mean a set exists. Nothing is created here, so the key is not reserved until someone
		// makes the set.
		if (semget(k, 0, 0) < 0 && errno == ENOENT) {
			key_ = k;
			return;
		}
	}
	throw std::runtime_error("no free console lock key");
}

ConsoleKey::~ConsoleKey()
{
	if (getpid() != maker_)
		return;
	// The set is made by whoever uses the key, so finding none is normal.
	int id = semget(key_, 0, 0);
	if (id >= 0)
		semctl(id, 0, IPC_RMID);
}

std::string ConsoleKey::env() const
{
	return "KIV_CONSOLE_SEM_KEY=" + std::to_string(key_);
}

void ConsoleKey::export_to_environment() const
{
	setenv("KIV_CONSOLE_SEM_KEY", std::to_string(key_).c_str(), 1);
}

SuiteCopy::SuiteCopy(const std::vector<std::string> &programs, const std::string &under)
	: SuiteCopy(programs, under, Reach::owner)
{
}

SuiteCopy::SuiteCopy(const std::vector<std::string> &programs, const std::string &under, Reach reach)
	: dir_(reach)
{
	// root_ has to be set before the paths below are asked for. They come back as full paths,
	// while mkdir takes a name inside the folder, hence the relative form: /tmp/x/s/b against
	// /tmp/x gives s/b.
	root_ = under.empty() ? dir_.path() : dir_.mkdir(under);
	dir_.mkdir(fs::path(bin()).lexically_relative(dir_.path()).string());
	dir_.mkdir(fs::path(locale()).lexically_relative(dir_.path()).string());
	for (const fs::directory_entry &e : fs::directory_iterator(SUITE_LOCALE_DIR))
		if (e.is_regular_file())
			copy_file(e.path().string(), locale() + "/" + e.path().filename().string(), 0644);
	for (const std::string &p : programs)
		add_program(suite_program(p), p);
}

void SuiteCopy::add_program(const std::string &path, const std::string &name) const
{
	copy_file(path, program(name), 0755);
}

void SuiteCopy::add_script(const std::string &name, const std::string &body) const
{
	write_text(program(name), body, 0755);
}

std::string SuiteCopy::add_option_file(const std::string &name, const std::string &content) const
{
	// The constructor creates only the program and locale folders, so this one is made on demand;
	// a second call finds it there and changes nothing.
	make_folders(options());
	write_text(options() + "/" + name, content, 0644);
	return options() + "/" + name;
}

std::string SuiteCopy::add_suite_script(const std::string &name, const std::string &content) const
{
	make_folders(scripts());
	write_text(scripts() + "/" + name, content, 0644);
	return scripts() + "/" + name;
}

void SuiteCopy::add_catalogue(const std::string &name, const std::string &msg_text) const
{
	std::string msg = locale() + "/" + name + ".msg";
	// The source is written before gencat runs, so the catalogue does not come out older than its
	// message file, the order that copy_file also preserves.
	write_text(msg, msg_text, 0644);
	std::string output;
	if (gencat(locale() + "/" + name + ".cat", msg, &output) != 0)
		throw std::runtime_error("gencat " + msg + " failed: " + output);
}

// Adds programs, option files and scripts; the locale files are already there from the
// constructor. Only regular files directly in each folder are taken, not subfolders.
void SuiteCopy::add_whole_suite() const
{
	for (const fs::directory_entry &e : fs::directory_iterator(SUITE_BIN_DIR))
		if (e.is_regular_file())
			add_program(e.path().string(), e.path().filename().string());
	const std::pair<std::string, std::string> data[] = {{SUITE_DIR "/kiv/options", options()},
							    {SUITE_DIR "/kiv/scripts", scripts()}};
	for (const auto &[from, to] : data) {
		make_folders(to);
		for (const fs::directory_entry &e : fs::directory_iterator(from))
			if (e.is_regular_file())
				copy_file(e.path().string(), to + "/" + e.path().filename().string(), 0644);
	}
}

// The program list is empty because add_whole_suite brings them all. Reach::everyone lets a test
// run the copy as another user.
PublicSuite::PublicSuite() : SuiteCopy({}, "", Reach::everyone)
{
	add_whole_suite();
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and no empty one.
// "a-b c" becomes "a_b_c". Different texts can give the same name, as "a-b" and "a_b" do, so a
// caller must keep them distinct.
std::string test_name(const std::string &text)
{
	std::string name = text.empty() ? "empty" : text;
	for (char &c : name)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
			c = '_';
	return name;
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

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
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

bool signal_pending(pid_t pid, int sig)
{
	std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	while (std::getline(status, line)) {
		// SigPnd holds the signals pending for the thread, ShdPnd those for the whole process;
		// either counts.
		if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
			continue;
		// The mask is hexadecimal and follows the 7 characters of the label. Signal n is bit n -
		// 1, so SIGTERM, 15, is 0x4000.
		unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
		if (mask & (1ULL << (sig - 1)))
			return true;
	}
	return false;
}

// A file that is missing or cannot be opened gives an empty string, not an error. output_so_far
// relies on this before the child has created its file, and signal_pending returns false for a
// process that is gone.
std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

}  // namespace ts
