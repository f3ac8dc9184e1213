// Attacks on the set-user-id launcher and the root agent, run for real: a
// world-traversable temporary suite holds a set-user-id root copy of the
// launcher's test build (whose built-in pid file lies in the suite, since the
// setting is ignored in secure execution), run as user 65534 through
// as_nobody. Every fixture first proves, through a legitimate launch, that the
// copy really gains root; where the set-user-id bit cannot take effect the
// test fails. Each case checks what ran, what outside the suite was touched,
// owners and modes, the message and the exit status.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// A folder of root's, 0755 whatever the umask.
void make_folder(const std::string &path)
{
	std::filesystem::create_directories(path);
	chmod(path.c_str(), 0755);
}

// Copies a file with its modification time (a catalogue must not look older
// than its message file by the order of copying), then sets its mode.
void copy_keeping_time(const std::string &from, const std::string &to, mode_t mode)
{
	namespace fs = std::filesystem;
	fs::copy_file(from, to, fs::copy_options::overwrite_existing);
	fs::last_write_time(to, fs::last_write_time(from));
	chmod(to.c_str(), mode);
}

// Removes what the agent keeps in its folder (diagmond.*).
void remove_agent_files(const std::string &folder)
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(folder, ec))
		if (e.path().filename().string().rfind("diagmond.", 0) == 0)
			std::filesystem::remove(e.path(), ec);
}

constexpr uid_t kNobody = 65534;
// What a refusal to start the agent tells the operator to do instead.
const std::string kStartAsRoot =
	"tolvar: start the agent as root (systemctl start diagmond, or hwlaunch -x from a root login shell), then "
	"launch again\n";

std::string dir_of(const std::string &path)
{
	return path.substr(0, path.rfind('/'));
}

// Whether a local user can reach files below path, and only root can change
// the folders on the way, on a file system where the set-user-id bit counts.
bool suid_folder(const std::string &path, std::string &why)
{
	struct statvfs vfs;
	if (statvfs(path.c_str(), &vfs) != 0) {
		why = path + ": " + strerror(errno);
		return false;
	}
	if ((vfs.f_flag & ST_NOSUID) != 0) {
		why = path + " is on a nosuid mount";
		return false;
	}
	for (std::string p = path; !p.empty(); p = p == "/" ? "" : (dir_of(p).empty() ? "/" : dir_of(p))) {
		struct stat st;
		if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IXOTH) == 0 ||
		    ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
			why = p + " is not a root folder that every user may traverse and only root may change";
			return false;
		}
	}
	return true;
}

struct FileState {
	bool exists = false;
	mode_t mode = 0;
	uid_t uid = 0;
	off_t size = 0;
	struct timespec mtime = {};
	std::string content;
	bool operator==(const FileState &o) const
	{
		return exists == o.exists && mode == o.mode && uid == o.uid && size == o.size &&
		       mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
	}
};

FileState file_state(const std::string &path)
{
	FileState s;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return s;
	s.exists = true;
	s.mode = st.st_mode;
	s.uid = st.st_uid;
	s.size = st.st_size;
	s.mtime = st.st_mtim;
	if (S_ISREG(st.st_mode))
		s.content = ts::read_file(path);
	return s;
}

// The value of a field ("Uid:", "Umask:") of /proc/PID/status.
std::string status_field(pid_t pid, const std::string &field)
{
	std::istringstream in(ts::read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(in, line);)
		if (line.rfind(field, 0) == 0) {
			std::string v = line.substr(field.size());
			v.erase(0, v.find_first_not_of(" \t"));
			return v;
		}
	return "";
}

std::vector<std::string> environment_of(pid_t pid)
{
	std::string raw = ts::read_file("/proc/" + std::to_string(pid) + "/environ");
	std::vector<std::string> out;
	for (size_t at = 0; at < raw.size();) {
		size_t end = raw.find('\0', at);
		out.push_back(raw.substr(at, end - at));
		at = end + 1;
	}
	return out;
}

// A queue made by user 65534 under key, mode 0666, or -1.
int queue_as_nobody(key_t key)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		int id = -1;
		if (setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0)
			id = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
		ssize_t unused = write(fds[1], &id, sizeof id);
		(void)unused;
		_exit(0);
	}
	close(fds[1]);
	int id = -1;
	if (read(fds[0], &id, sizeof id) != (ssize_t)sizeof id)
		id = -1;
	close(fds[0]);
	waitpid(child, nullptr, 0);
	return id;
}

class SetuidLauncher : public ::testing::Test {
protected:
	std::string top;	// the temporary folder, world-traversable
	std::string suite, bin, logs, options, locale, pidfile, log;
	std::string user;	// a folder of user 65534's
	std::string victim;	// root's, outside the suite
	std::string secret;
	std::vector<int> user_queues;

	void SetUp() override
	{
		ASSERT_EQ(geteuid(), 0u) << "a set-user-id root copy can only be made by root";
		std::vector<std::string> bases;
		if (const char *t = getenv("TMPDIR"); t != nullptr && t[0] != '\0')
			bases.push_back(t);
		bases.push_back("/tmp");
		bases.push_back(BUILD_TREE);
		std::string base, whys;
		for (const std::string &b : bases) {
			std::string why;
			if (suid_folder(b, why)) {
				base = b;
				break;
			}
			whys += why + "; ";
		}
		ASSERT_FALSE(base.empty()) << "no folder where a set-user-id copy takes effect: " << whys;
		std::string pattern = base + "/tolvar-suid-XXXXXX";
		std::vector<char> buf(pattern.begin(), pattern.end());
		buf.push_back('\0');
		ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
		top = buf.data();
		ASSERT_EQ(chmod(top.c_str(), 0755), 0);

		suite = top + "/suite";
		bin = suite + "/kiv/bin";
		logs = suite + "/kiv/logs";
		options = suite + "/kiv/options";
		locale = suite + "/locale/C/LC_MESSAGES";
		pidfile = logs + "/diagmond.pid";
		log = logs + "/diagmond.log";
		user = top + "/home";
		victim = top + "/victim";
		secret = victim + "/secret.tvopt";
		std::string suite_bin = dir_of(ts::suite_program("tolvar"));
		for (const std::string &d : {bin, options, suite + "/kiv/scripts", dir_of(locale), user, victim})
			make_folder(d);
		std::string lc = dir_of(locale) + "/LC_MESSAGES";
		make_folder(lc);
		for (const auto &e : std::filesystem::directory_iterator(dir_of(dir_of(suite_bin)) + "/locale/C/LC_MESSAGES"))
			copy_keeping_time(e.path().string(), lc + "/" + e.path().filename().string(), 0644);
		copy_keeping_time(TOLVAR_PIDFILE_BESIDE, bin + "/tolvar", 0755);
		for (const char *p : {"hwlaunch", "diagmond", "scriptrun", "kivcmd"})
			copy_keeping_time(suite_bin + "/" + p, bin + "/" + p, 0755);
		// Nothing of the suite is writable by group or others.
		std::error_code ec;
		for (const auto &e : std::filesystem::recursive_directory_iterator(suite, ec))
			std::filesystem::permissions(e.path(), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
						     std::filesystem::perm_options::remove, ec);
		std::filesystem::permissions(suite, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
					     std::filesystem::perm_options::remove, ec);
		ASSERT_EQ(chmod((bin + "/tolvar").c_str(), 04755), 0);
		ASSERT_EQ(chown(user.c_str(), kNobody, kNobody), 0);
		write_root_file(bin + "/ok", "#!/bin/sh\nexit 0\n", 0755);
		write_root_file(options + "/sec.tvopt", "limit=20 ok\n", 0644);
		write_root_file(suite + "/kiv/scripts/ok", "limit=20 ok\n", 0644);
		write_root_file(secret, "hunter2 is the first word\n", 0600);

		// The legitimate launch: a root agent comes up only when the copy
		// really became root.
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
		ASSERT_TRUE(r.exited) << r.err;
		ASSERT_EQ(r.exit_code, 0) << "the set-user-id copy did not launch: " << r.err;
		ASSERT_EQ(r.out, "tolvar: diagmond started successfully\n");
		pid_t agent = agent_pid();
		ASSERT_GT(agent, 0);
		EXPECT_EQ(status_field(agent, "Uid:"), "0\t0\t0\t0");
		EXPECT_EQ(file_state(pidfile).uid, 0u);
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find(" run ended: ") != std::string::npos; }))
			<< ts::read_file(log);
	}

	void TearDown() override
	{
		stop_agent();
		for (int id : user_queues)
			msgctl(id, IPC_RMID, nullptr);
		if (!top.empty())
			std::filesystem::remove_all(top);
	}

	void write_root_file(const std::string &path, const std::string &content, mode_t mode)
	{
		std::ofstream(path) << content;
		ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
	}

	// Runs argv as user 65534 from the user's folder with the test's
	// environment, without any key file setting unless env gives one.
	ts::ProcessResult as_nobody(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
				    const std::vector<std::string> &helper_options = {})
	{
		std::vector<std::string> full = {AS_NOBODY};
		full.insert(full.end(), helper_options.begin(), helper_options.end());
		full.insert(full.end(), argv.begin(), argv.end());
		ts::ProgramOptions o;
		o.env = env;
		o.env_unset = {"DIAGMOND_PIDFILE", "NLSPATH"};
		o.cwd = user;
		o.timeout = 40s;
		return ts::run_program(full, o);
	}

	pid_t agent_pid()
	{
		struct stat st;
		if (lstat(pidfile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			return 0;
		return (pid_t)atoi(ts::read_file(pidfile).c_str());
	}

	// The agent, stopped by its pid; it removes its queues and pid file.
	void stop_agent()
	{
		pid_t pid = agent_pid();
		if (pid <= 0 || ts::read_file("/proc/" + std::to_string(pid) + "/comm") != "diagmond\n")
			return;
		kill(pid, SIGTERM);
		if (!ts::wait_until([pid] { return kill(pid, 0) != 0; }, 10s)) {
			ADD_FAILURE() << "agent " << pid << " did not stop";
			kill(pid, SIGKILL);
		}
	}

	// Waits until the kernel has no run going (a launch before may have
	// started one).
	bool kernel_idle()
	{
		ts::ProgramOptions o;
		o.env = {"DIAGMOND_PIDFILE=" + pidfile};
		return ts::wait_until([&] {
			return ts::run_program({bin + "/kivcmd", "status", "/"}, o).out.rfind("idle", 0) == 0;
		}, 20s);
	}

	bool log_has_line_starting(const std::string &start)
	{
		std::istringstream in(ts::read_file(log));
		for (std::string line; std::getline(in, line);)
			if (line.rfind(start, 0) == 0)
				return true;
		return false;
	}

	// Files the planted programs leave when one of them ran.
	std::vector<std::string> markers()
	{
		std::vector<std::string> found;
		for (const char *m : {"ran-hwlaunch", "ran-scriptrun", "ran-diagmond", "ran-tolvar", "env-read"})
			if (access((user + "/" + m).c_str(), F_OK) == 0)
				found.push_back(m);
		return found;
	}
};

// The speculation rows of /proc/1/status (what a process has that changed
// nothing), in record_state's form.
std::string systems_speculation()
{
	std::istringstream in(ts::read_file("/proc/1/status"));
	std::string rows;
	for (std::string line; std::getline(in, line);)
		if (line.rfind("Speculation", 0) == 0)
			rows += line + "\n";
	return rows;
}

// The row of /proc/1/status for a speculation control ("thread vulnerable").
std::string systems_row(const std::string &row)
{
	return status_field(1, row + ":");
}

// record_state's text without its keyring lines.
std::string without_keyrings(const std::string &text)
{
	std::istringstream in(text);
	std::string kept;
	for (std::string line; std::getline(in, line);)
		if (line.find(" keyring: ") == std::string::npos)
			kept += line + "\n";
	return kept;
}

// Programs, message files, catalogues and settings the caller plants are
// never used: the launcher and the agent take their own folder's, the agent
// and its children get a fixed state, and the caller's key file setting
// moves nothing.
TEST_F(SetuidLauncher, PlantedProgramsMessagesArgv0PathAndSettingsAreIgnored)
{
	stop_agent();
	for (const char *p : {"hwlaunch", "scriptrun", "diagmond", "tolvar"}) {
		std::string path = user + "/" + p;
		std::ofstream(path) << "#!/bin/sh\ntouch '" << user << "/ran-" << p << "'\n";
		chmod(path.c_str(), 0755);
	}
	// Message texts that would write through a pointer argument.
	// Beside the caller, and where a locale name of "../../home" would lead
	// the catalogue path (<suite>/locale/../../home/LC_MESSAGES).
	std::filesystem::create_directories(user + "/LC_MESSAGES");
	for (const std::string &where : {user, user + "/LC_MESSAGES"})
		for (const char *name : {"tolvar", "libtest"}) {
			std::string msg = where + "/" + name + ".msg";
			std::ofstream(msg) << "$set 1\n2000 %s%n%s%n%s%n\n301 %s%n%s%n\n315 %s%n\n";
			ASSERT_EQ(ts::gencat(where + "/" + name + ".cat", msg), 0);
		}
	std::ofstream(user + "/env.sh") << "touch '" << user << "/env-read'\n";
	const std::vector<std::string> env = {
		"PATH=" + user + ":/usr/bin:/bin", "NLSPATH=" + user + "/%N.cat", "DIAGMOND_PIDFILE=" + user + "/diagmond.pid",
		"LD_LIBRARY_PATH=" + user, "IFS=/", "ENV=" + user + "/env.sh", "LC_ALL=../../home"};
	struct Case {
		const char *name;
		std::vector<std::string> helper;	// as_nobody's options
		std::string option;
	};
	const Case cases[] = {
		{"argv[0] in the user's folder", {"-a", user + "/tolvar"}, "sec.tvopt"},
		{"bare argv[0] found on the user's PATH", {"-a", "tolvar"}, "sec.tvopt"},
		{"script mode", {"-a", user + "/tolvar"}, "run.tv_ok"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", c.option}, env, c.helper);
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_EQ(r.exit_code, 0) << r.err;
		EXPECT_EQ(r.out.rfind("tolvar: diagmond started successfully\n", 0), 0u) << r.out;
		pid_t agent = agent_pid();
		ASSERT_GT(agent, 0) << r.err;
		// The launcher's own catalogue spoke, not the planted one.
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }))
			<< ts::read_file(log);
		EXPECT_EQ(markers(), std::vector<std::string>{});
		EXPECT_FALSE(file_state(user + "/diagmond.pid").exists);
		// Root alone, no group of the caller, a fixed environment and umask.
		EXPECT_EQ(status_field(agent, "Uid:"), "0\t0\t0\t0");
		EXPECT_EQ(status_field(agent, "Gid:"), "0\t0\t0\t0");
		EXPECT_EQ(status_field(agent, "Groups:"), "");
		EXPECT_EQ(status_field(agent, "Umask:"), "0022");
		EXPECT_EQ(environment_of(agent),
			  (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DIAGMOND_PIDFILE=" + pidfile}));
		// Its queues are root's, made by root, mode 0660.
		for (int proj : {85, (int)'A', (int)'K'}) {
			int id = msgget(ftok(pidfile.c_str(), proj), 0);
			ASSERT_GE(id, 0) << proj;
			struct msqid_ds ds;
			ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
			EXPECT_EQ(ds.msg_perm.uid, 0u);
			EXPECT_EQ(ds.msg_perm.gid, 0u);
			EXPECT_EQ(ds.msg_perm.cuid, 0u);
			EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
		}
		stop_agent();
	}
	struct stat st;
	ASSERT_EQ(stat(logs.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// What a caller hands on through exec (a descriptor, ignored and blocked
// signals, a umask, settings) does not reach a program the launcher starts;
// scriptrun, which writes on the caller's output, is told to bound its writes.
TEST_F(SetuidLauncher, StartedProgramsGetAFixedStateOfTheirOwn)
{
	copy_keeping_time(RECORD_STATE, bin + "/scriptrun", 0755);
	ASSERT_TRUE(kernel_idle());
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "run.tv_ok"}, {"NLSPATH=/x/%N", "LD_PRELOAD=/x.so", "ENV=/x"},
					{"-d", "-s", "-m", "077"});
	EXPECT_EQ(r.exit_code, 0) << r.err;
	std::string state_file = suite + "/kiv/child-state";
	ASSERT_TRUE(ts::wait_until([&] { return file_state(state_file).exists; })) << r.err;
	// The keyrings it gets are CallersKeyringsStayBehind's.
	EXPECT_EQ(without_keyrings(ts::read_file(state_file)),
		  "fds: 0 1 2\n"
		  "Umask:\t0022\n"
		  "THP_enabled:\t1\n"
		  "SigBlk:\t0000000000000000\n"
		  "SigIgn:\t0000000000000000\n" +
			  systems_speculation() +
			  "personality: 00000000\n"
			  "mempolicy: 0\n"
			  "l1d flush: " + std::to_string(prctl(PR_GET_SPECULATION_CTRL, 2, 0, 0, 0)) + "\n"
			  "mdwe: 0\n"
			  "env: PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
					     "env: DIAGMOND_PIDFILE=" + pidfile + "\n"
					     "env: KIV_CALLER_OUTPUT=bounded\n");
}

// The launcher runs, starts and reads only what root alone can change in its
// own folder: a hard link to it in the user's folder carries the set-user-id
// bit but runs from the user's folder; a program or message file beside it
// that someone else can change is refused. Status 1, the path named, nothing
// runs.
TEST_F(SetuidLauncher, AnythingButRootsOwnFolderIsRefused)
{
	stop_agent();
	std::string link = user + "/tolvar";
	ASSERT_EQ(::link((bin + "/tolvar").c_str(), link.c_str()), 0) << strerror(errno);
	EXPECT_NE(file_state(link).mode & S_ISUID, 0u);
	std::ofstream(user + "/hwlaunch") << "#!/bin/sh\ntouch '" << user << "/ran-hwlaunch'\n";
	chmod((user + "/hwlaunch").c_str(), 0755);
	struct Case {
		const char *name;
		std::function<void()> prepare, undo;
		std::string program, err;
	};
	const std::string loose = bin + "/hwlaunch";
	const std::string theirs = locale + "/tolvar.msg";
	const Case cases[] = {
		{"hard link in the user's folder", [] {}, [] {}, link,
		 "tolvar: refusing to run from " + link + ": " + user + " is not owned by root (uid 65534)\n"},
		{"hwlaunch writable by its group", [&] { chmod(loose.c_str(), 0775); }, [&] { chmod(loose.c_str(), 0755); },
		 bin + "/tolvar", "tolvar: refusing to start " + loose + ": " + loose + " is writable by group or others (mode 775)\n"},
		{"message file of the user's", [&] { ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0); },
		 [&] { ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0); }, bin + "/tolvar",
		 "tolvar: message file refused: " + theirs + " is not owned by root (uid 65534)\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.prepare();
		ts::ProcessResult r = as_nobody({c.program, "-o", "sec.tvopt"});
		c.undo();
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(markers(), std::vector<std::string>{});
		EXPECT_EQ(agent_pid(), 0);
	}
}

// What others planted where the agent keeps its pid file, lock and log is
// refused at once and left as it was; nothing outside the suite changes.
TEST_F(SetuidLauncher, LinksFifosAndDevicesWhereTheAgentKeepsItsFilesAreRefused)
{
	stop_agent();
	remove_agent_files(logs);
	enum Kind { kLink, kFifo, kDevice };
	struct Case {
		const char *file;
		Kind kind;
		std::string err;	// what standard error holds
	};
	const std::string stale = "tolvar: stale diagmond.pid left in place: " + pidfile + " is not a regular file\n";
	const std::string cannot = "tolvar: Cannot open diagmond.pid: No such file or directory\n";
	const std::string down = "hwlaunch: the agent did not start (" + bin + "/diagmond exit status 1)\n"
				 "tolvar: diagmond.pid doesn't exist, diagmond might be not running: No such file or directory\n";
	const Case cases[] = {
		{"diagmond.pid", kLink, stale},
		{"diagmond.pid", kFifo, stale},
		{"diagmond.pid", kDevice, stale},
		{"diagmond.lock", kLink, cannot + "diagmond: " + logs + "/diagmond.lock is a symbolic link: refused\n" + down},
		{"diagmond.lock", kFifo, cannot + "diagmond: " + logs + "/diagmond.lock is not a regular file: refused\n" + down},
		{"diagmond.lock", kDevice, cannot + "diagmond: " + logs + "/diagmond.lock is not a regular file: refused\n" + down},
		{"diagmond.log", kLink, cannot + "diagmond: " + logs + "/diagmond.log is a symbolic link: refused\n" + down},
		{"diagmond.log", kFifo, cannot + "diagmond: " + logs + "/diagmond.log is not a regular file: refused\n" + down},
		{"diagmond.log", kDevice, cannot + "diagmond: " + logs + "/diagmond.log is not a regular file: refused\n" + down},
	};
	FileState secret_before = file_state(secret);
	for (const Case &c : cases) {
		std::string path = logs + "/" + c.file;
		SCOPED_TRACE(path + " kind " + std::to_string(c.kind));
		if (c.kind == kLink)
			ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
		else if (c.kind == kFifo)
			ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
		else
			ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);	// like /dev/null
		FileState planted = file_state(path);
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
		ASSERT_TRUE(r.exited);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.exit_code, 255);
		EXPECT_EQ(r.err, c.err);
		EXPECT_TRUE(file_state(path) == planted);
		EXPECT_TRUE(file_state(secret) == secret_before);
		EXPECT_EQ(agent_pid(), 0);
		EXPECT_FALSE(file_state(pidfile + ".tmp").exists);
		remove_agent_files(logs);
	}
}

// A folder of the user's where the agent keeps its files, or a pid file that
// cannot be opened at all: nothing is removed, nothing started.
TEST_F(SetuidLauncher, LooseFolderAndUnopenablePidFileStartNothing)
{
	stop_agent();
	std::filesystem::remove_all(logs);
	ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
	ASSERT_EQ(chown(logs.c_str(), kNobody, kNobody), 0);
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\ndiagmond: " + logs +
				 " is owned by uid 65534, not by the agent's user (uid 0): refused\n"
				 "hwlaunch: the agent did not start (" + bin + "/diagmond exit status 1)\n"
				 "tolvar: diagmond.pid doesn't exist, diagmond might be not running: No such file or directory\n");
	EXPECT_TRUE(std::filesystem::is_empty(logs));

	// A regular file in the folder's place: the pid file cannot be opened
	// (not ENOENT), so the agent may run; the launch ends, nothing removed.
	std::filesystem::remove_all(logs);
	write_root_file(logs, "keep\n", 0644);
	r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: Not a directory\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(ts::read_file(logs), "keep\n");
	std::filesystem::remove(logs);
}

bool has_cap_sys_resource()
{
	std::istringstream in(ts::read_file("/proc/self/status"));
	for (std::string line; std::getline(in, line);)
		if (line.rfind("CapEff:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> 24 & 1) != 0;	// CAP_SYS_RESOURCE
	return false;
}

// The soft and hard values of a row of /proc/PID/limits ("Max open files").
std::pair<std::string, std::string> limits_row(pid_t pid, const std::string &row)
{
	std::string text = ts::read_file("/proc/" + std::to_string(pid) + "/limits");
	size_t at = text.find(row);
	if (at == std::string::npos)
		return {};
	std::istringstream in(text.substr(at + row.size(), text.find('\n', at) - at - row.size()));
	std::pair<std::string, std::string> values;
	in >> values.first >> values.second;
	return values;
}

std::string limit_text(rlim_t value)
{
	return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// Resource limits the caller lowered never reach the agent: it starts with
// the system's, and where root cannot raise a lowered hard limit back it is
// not started.
// A live agent's pid file is never taken for stale whatever the limits.
TEST_F(SetuidLauncher, LoweredLimitsNeitherReachTheAgentNorRemoveItsPidFile)
{
	pid_t agent = agent_pid();
	// The agent rewrites the records after the pid file's first line as
	// runs go: the file stays the same one, with the same first line.
	struct stat pid_before;
	ASSERT_EQ(lstat(pidfile.c_str(), &pid_before), 0);
	const std::string pid_line = ts::read_file(pidfile).substr(0, ts::read_file(pidfile).find('\n'));
	struct rlimit own_nofile, own_fsize;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own_nofile), 0);
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own_fsize), 0);
	struct Case {
		std::string limit;
		bool soft_only;	// the launcher raises it back itself: the launch works
	};
	const Case cases[] = {{"nofile=6", false},
			      {"nofile=5:" + std::to_string(own_nofile.rlim_max), true},
			      {"fsize=0:" + std::to_string(own_fsize.rlim_max), true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.limit);
		ASSERT_TRUE(kernel_idle());
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {}, {"-l", c.limit});
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_NE(r.exit_code, 127) << r.err;	// the launcher ran
		if (c.soft_only) {
			EXPECT_EQ(r.exit_code, 0) << r.err;
			EXPECT_EQ(r.err, "");
		}
		struct stat pid_now;
		EXPECT_EQ(lstat(pidfile.c_str(), &pid_now), 0) << r.err;
		EXPECT_EQ(pid_now.st_ino, pid_before.st_ino) << r.err;
		EXPECT_EQ(ts::read_file(pidfile).rfind(pid_line + "\n", 0), 0u) << r.err;
		EXPECT_EQ(kill(agent, 0), 0);
	}
	stop_agent();

	// The caller's soft limits lowered, and a hard one: they go back to the
	// system's where root may raise a hard limit; elsewhere the soft limits
	// rise to the hard ones.
	struct rlimit def_nofile, def_fsize;
	ASSERT_EQ(prlimit(1, RLIMIT_NOFILE, nullptr, &def_nofile), 0);
	ASSERT_EQ(prlimit(1, RLIMIT_FSIZE, nullptr, &def_fsize), 0);
	rlim_t hard_nofile = std::min<rlim_t>(own_nofile.rlim_max, 64);
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {},
					{"-l", "nofile=16:" + std::to_string(hard_nofile), "-l",
					 "fsize=100000:" + std::to_string(own_fsize.rlim_max)});
	rlim_t least_nofile = std::min<rlim_t>(def_nofile.rlim_cur, 1024);
	if (!has_cap_sys_resource() && hard_nofile < least_nofile) {
		// Root may not raise the hard limit back here: the agent, which
		// would keep it for every later run, is not started.
		EXPECT_EQ(r.exit_code, 255);
		EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n"
				 "tolvar: not starting diagmond: hard limit on open files is " + std::to_string(hard_nofile) +
				 " (at least " + std::to_string(least_nofile) +
				 " wanted), and the agent would keep it for every later run\n" + kStartAsRoot);
		EXPECT_EQ(agent_pid(), 0);
		ts::ProcessResult sized = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {}, {"-l", "fsize=100000"});
		EXPECT_EQ(sized.exit_code, 255);
		EXPECT_EQ(sized.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n"
				     "tolvar: not starting diagmond: hard limit on file size is 100000 bytes (unlimited "
				     "for the system), and the agent would keep it for every later run\n" + kStartAsRoot);
		EXPECT_EQ(agent_pid(), 0);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << r.err;
	pid_t fresh = agent_pid();
	ASSERT_GT(fresh, 0);
	EXPECT_EQ(limits_row(fresh, "Max open files"),
		  std::make_pair(limit_text(def_nofile.rlim_cur), limit_text(def_nofile.rlim_max)));
	EXPECT_EQ(limits_row(fresh, "Max file size"),
		  std::make_pair(limit_text(def_fsize.rlim_cur), limit_text(def_fsize.rlim_max)));
	EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }));
}

// The field of /proc/PID/stat at position n (1 the pid), after the name.
std::string stat_field(pid_t pid, int n)
{
	std::string text = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t end = text.rfind(')');
	if (end == std::string::npos)
		return "";
	std::istringstream in(text.substr(end + 2));
	std::string field;
	for (int i = 3; i <= n && in >> field; i++) {
	}
	return field;
}

std::string status_row(pid_t pid, const std::string &row)
{
	std::string text = ts::read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = text.find("\n" + row + ":");
	if (at == std::string::npos)
		return "";
	at = text.find_first_not_of(" \t", at + row.size() + 2);
	return text.substr(at, text.find('\n', at) - at);
}

// The processors, scheduling class, nice value, I/O priority and OOM score
// that a caller gives the launcher do not reach the agent it starts, nor the
// tests that agent runs for everyone.
TEST_F(SetuidLauncher, CallersSchedulingNeitherReachesTheAgentNorItsTests)
{
	stop_agent();
	// Every processor that this machine lets a process have, whatever set
	// this test itself runs on (taskset, say).
	std::string every_processor;
	{
		ts::ProcessResult all = ts::run_in_child([] {
			cpu_set_t every;
			CPU_ZERO(&every);
			for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
				CPU_SET(cpu, &every);
			if (sched_setaffinity(0, sizeof every, &every) != 0)
				_exit(1);
			printf("%s", status_row(getpid(), "Cpus_allowed_list").c_str());
			fflush(stdout);
			_exit(0);
		});
		ASSERT_EQ(all.exit_code, 0);
		every_processor = all.out;
	}
	std::string launch = "echo 1000 > /proc/self/oom_score_adj && exec /usr/bin/taskset -c 0 /usr/bin/nice -n 19 "
			     "/usr/bin/chrt -i 0 /usr/bin/ionice -c 3 " + bin + "/tolvar -o sec.tvopt";
	ts::ProcessResult r = as_nobody({"/bin/sh", "-c", launch});
	ASSERT_EQ(r.exit_code, 0) << r.err;
	pid_t fresh = agent_pid();
	ASSERT_GT(fresh, 0);
	EXPECT_EQ(status_row(fresh, "Cpus_allowed_list"), every_processor);
	EXPECT_EQ(stat_field(fresh, 19), "0");	// nice
	EXPECT_EQ(stat_field(fresh, 41), "0");	// SCHED_OTHER
	EXPECT_EQ(syscall(SYS_ioprio_get, 1, fresh), 0);	// no class of its own
	if (has_cap_sys_resource()) {
		EXPECT_EQ(ts::read_file("/proc/" + std::to_string(fresh) + "/oom_score_adj"), "0\n");
	}
	EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }));
}

// A launcher built with AddressSanitizer maps its shadow memory before main:
// under a limit on its data or address space it cannot start at all.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kLauncherNeedsShadowMemory = true;
#else
constexpr bool kLauncherNeedsShadowMemory = false;
#endif

bool memory_limit(int resource)
{
	return resource == RLIMIT_DATA || resource == RLIMIT_AS;
}

// The limit init runs with, for the agent's /proc limits row.
struct rlimit init_limit(int resource)
{
	struct rlimit def = {};
	prlimit(1, (__rlimit_resource)resource, nullptr, &def);
	return def;
}

// A hard limit lowered below what the agent needs, which root may not raise
// back: no agent is started, and the refusal names the limit. (Other limits
// lowered with it are put back; each case lowers one.)
TEST_F(SetuidLauncher, HardLimitsBelowTheSystemsStartNoAgent)
{
	if (has_cap_sys_resource())
		GTEST_SKIP() << "root may raise every hard limit back here";
	stop_agent();
	struct Case {
		const char *option;	// prlimit's
		int resource;
		const char *name;
		const char *unit;	// of its figures in the refusal, with its blank
		rlim_t value;
		rlim_t least;	// what is wanted at the least, when less than init's
	};
	const rlim_t half_processes = init_limit(RLIMIT_NPROC).rlim_cur / 2;
	const Case cases[] = {
		{"--data", RLIMIT_DATA, "data", " bytes", 110000000, RLIM_INFINITY},
		{"--as", RLIMIT_AS, "address space", " bytes", 120000000, RLIM_INFINITY},
		{"--rttime", RLIMIT_RTTIME, "real-time timeout", " us", 1000, RLIM_INFINITY},
		{"--stack", RLIMIT_STACK, "stack", " bytes", 200000, 8u << 20},
		{"--sigpending", RLIMIT_SIGPENDING, "pending signals", "", 1, RLIM_INFINITY},
		{"--msgqueue", RLIMIT_MSGQUEUE, "message queue size", " bytes", 0, RLIM_INFINITY},
		{"--nproc", RLIMIT_NPROC, "processes", "", half_processes, RLIM_INFINITY},
		{"--cpu", RLIMIT_CPU, "cpu time", " s", 100000, RLIM_INFINITY},
	};
	std::vector<std::string> logs_before;
	for (const auto &e : std::filesystem::directory_iterator(logs))
		logs_before.push_back(e.path().filename().string());
	std::sort(logs_before.begin(), logs_before.end());
	for (const Case &c : cases) {
		SCOPED_TRACE(c.option);
		if (kLauncherNeedsShadowMemory && memory_limit(c.resource))
			continue;
		rlim_t wanted = std::min(init_limit(c.resource).rlim_cur, c.least);
		ASSERT_LT(c.value, wanted);
		ts::ProcessResult r = as_nobody({"/usr/bin/prlimit", std::string(c.option) + "=" + std::to_string(c.value),
						 bin + "/tolvar", "-o", "sec.tvopt"});
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_EQ(r.exit_code, 255);
		std::string need = wanted == RLIM_INFINITY ? "unlimited for the system"
							   : "at least " + std::to_string(wanted) + c.unit + " wanted";
		EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n"
				 "tolvar: not starting diagmond: hard limit on " + std::string(c.name) + " is " +
				 std::to_string(c.value) + c.unit + " (" + need +
				 "), and the agent would keep it for every later run\n" + kStartAsRoot);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(agent_pid(), 0);
		std::vector<std::string> logs_now;
		for (const auto &e : std::filesystem::directory_iterator(logs))
			logs_now.push_back(e.path().filename().string());
		std::sort(logs_now.begin(), logs_now.end());
		EXPECT_EQ(logs_now, logs_before);
	}
}

// Every soft limit lowered, and hard ones that cannot harm the agent (core
// file size, file locks, locked memory): the agent runs with init's limits,
// within the hard limits root may not raise.
TEST_F(SetuidLauncher, AgentStartsWithInitsLimits)
{
	stop_agent();
	struct Case {
		const char *option, *row;
		int resource;
		rlim_t soft;
		bool hard_too;	// the hard limit lowered to soft as well
	};
	const Case cases[] = {
		{"--cpu", "Max cpu time", RLIMIT_CPU, 100000, false},
		{"--fsize", "Max file size", RLIMIT_FSIZE, 100000, false},
		{"--data", "Max data size", RLIMIT_DATA, 110000000, false},
		{"--stack", "Max stack size", RLIMIT_STACK, 200000, false},
		{"--core", "Max core file size", RLIMIT_CORE, 0, true},
		{"--rss", "Max resident set", RLIMIT_RSS, 100000000, false},
		{"--nproc", "Max processes", RLIMIT_NPROC, 10000, false},
		{"--nofile", "Max open files", RLIMIT_NOFILE, 64, false},
		{"--memlock", "Max locked memory", RLIMIT_MEMLOCK, 0, true},
		{"--as", "Max address space", RLIMIT_AS, 120000000, false},
		{"--locks", "Max file locks", RLIMIT_LOCKS, 0, true},
		{"--sigpending", "Max pending signals", RLIMIT_SIGPENDING, 1, false},
		{"--msgqueue", "Max msgqueue size", RLIMIT_MSGQUEUE, 0, false},
		{"--rttime", "Max realtime timeout", RLIMIT_RTTIME, 1000, false},
	};
	std::vector<std::string> launch = {"/usr/bin/prlimit"};
	for (const Case &c : cases) {
		if (kLauncherNeedsShadowMemory && memory_limit(c.resource))
			continue;
		struct rlimit own;
		ASSERT_EQ(getrlimit((__rlimit_resource)c.resource, &own), 0);
		rlim_t hard = c.hard_too ? c.soft : own.rlim_max;
		launch.push_back(std::string(c.option) + "=" + std::to_string(c.soft) + ":" + limit_text(hard));
	}
	launch.insert(launch.end(), {bin + "/tolvar", "-o", "sec.tvopt"});
	ts::ProcessResult r = as_nobody(launch);
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n");
	pid_t fresh = agent_pid();
	ASSERT_GT(fresh, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.row);
		if (kLauncherNeedsShadowMemory && memory_limit(c.resource))
			continue;
		struct rlimit own, def = init_limit(c.resource);
		ASSERT_EQ(getrlimit((__rlimit_resource)c.resource, &own), 0);
		rlim_t callers_hard = c.hard_too ? c.soft : own.rlim_max;
		rlim_t hard = callers_hard >= def.rlim_max || has_cap_sys_resource() ? def.rlim_max : callers_hard;
		EXPECT_EQ(limits_row(fresh, c.row), std::make_pair(limit_text(std::min(def.rlim_cur, hard)), limit_text(hard)));
	}
	EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }));
}

// A stack too small for the launcher itself to run (it is killed before it
// could look at its limits) leaves nothing of root's behind: a running agent
// and its files stay as they were, none is started, and the next launch
// works.
TEST_F(SetuidLauncher, StackTooSmallForTheLauncherLeavesRootsStateAlone)
{
	ASSERT_TRUE(kernel_idle());
	pid_t agent = agent_pid();
	for (bool agent_up : {true, false}) {
		if (!agent_up)
			stop_agent();
		std::map<std::string, FileState> before;
		for (const auto &e : std::filesystem::directory_iterator(logs))
			if (e.is_regular_file() && e.path().filename() != "diagmond.log")
				before[e.path().filename().string()] = file_state(e.path().string());
		std::string log_before = ts::read_file(log);
		for (const char *stack : {"--stack=65536", "--stack=32768"}) {
			SCOPED_TRACE(std::string(stack) + (agent_up ? ", agent up" : ", agent down"));
			ts::ProcessResult r = as_nobody({"/usr/bin/prlimit", stack, bin + "/tolvar", "-o", "sec.tvopt"});
			EXPECT_FALSE(r.exited && r.exit_code == 0) << r.err;
			EXPECT_EQ(r.out, "");
			std::map<std::string, FileState> now;
			for (const auto &e : std::filesystem::directory_iterator(logs))
				if (e.is_regular_file() && e.path().filename() != "diagmond.log")
					now[e.path().filename().string()] = file_state(e.path().string());
			EXPECT_TRUE(now == before);
			EXPECT_EQ(ts::read_file(log), log_before);
			if (agent_up) {
				EXPECT_EQ(kill(agent, 0), 0);
				EXPECT_EQ(agent_pid(), agent);
			} else {
				EXPECT_EQ(agent_pid(), 0);
			}
		}
	}
	ts::ProcessResult next = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(next.exit_code, 0) << next.err;
	EXPECT_GT(agent_pid(), 0);
}

// A caller's personality (another architecture, an old release in uname),
// memory bound to one node and transparent huge pages turned off reach
// neither the agent nor the programs the launcher starts.
TEST_F(SetuidLauncher, CallersPersonalityMemoryPolicyAndHugePagesStayBehind)
{
	stop_agent();
	copy_keeping_time(RECORD_STATE, bin + "/scriptrun", 0755);
	const std::vector<std::string> state = {"-p", "20008", "-b", "-t"};	// PER_LINUX32 | UNAME26
	ts::ProcessResult probe = as_nobody({"/bin/sh", "-c", "cat /proc/self/personality; grep THP_enabled /proc/self/status"},
					    {}, state);
	ASSERT_EQ(probe.exit_code, 0) << probe.err;
	ASSERT_EQ(probe.out, "00020008\nTHP_enabled:\t0\n");
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "run.tv_ok"}, {}, state);
	ASSERT_EQ(r.exit_code, 0) << r.err;
	pid_t fresh = agent_pid();
	ASSERT_GT(fresh, 0);
	std::string proc = "/proc/" + std::to_string(fresh);
	EXPECT_EQ(ts::read_file(proc + "/personality"), "00000000\n");
	EXPECT_EQ(status_row(fresh, "THP_enabled"), "1");
	std::string numa = ts::read_file(proc + "/numa_maps");
	EXPECT_FALSE(numa.empty());
	EXPECT_EQ(numa.find(" bind:"), std::string::npos) << numa;
	std::string state_file = suite + "/kiv/child-state";
	ASSERT_TRUE(ts::wait_until([&] { return file_state(state_file).exists; })) << r.err;
	std::string child = ts::read_file(state_file);
	EXPECT_NE(child.find("THP_enabled:\t1\n"), std::string::npos) << child;
	EXPECT_NE(child.find("personality: 00000000\nmempolicy: 0\n"), std::string::npos) << child;
	EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }));
}

// Whether user 65534 may set the state of helper options on itself here (a
// speculation control the system leaves to each process, say).
bool nobody_may_set(const std::vector<std::string> &helper)
{
	std::vector<std::string> argv = {AS_NOBODY};
	argv.insert(argv.end(), helper.begin(), helper.end());
	argv.push_back("/bin/true");
	return ts::run_program(argv).exit_code == 0;
}

// Speculation controls and memory-deny-write-execute, which exec keeps, set
// by the caller: those a process may change back reach neither the agent's
// tests nor the programs the launcher starts; those it cannot keep the
// agent from being started (unless the system has them too), in the words
// of the lowered limits.
TEST_F(SetuidLauncher, SpeculationControlsAndWriteExecuteDenialStayBehind)
{
	stop_agent();
	copy_keeping_time(RECORD_STATE, bin + "/ok", 0755);
	const std::string ok_state = suite + "/kiv/ok-state";
	const std::string ssb = systems_row("Speculation_Store_Bypass"), ib = systems_row("SpeculationIndirectBranch");
	struct Case {
		std::vector<std::string> helper;
		std::string kept;	// the refusal's reason, "" when the agent starts
	};
	const Case cases[] = {
		{{"-c", "ssb=disable"}, ""},
		{{"-c", "ssb=noexec"}, ""},
		{{"-c", "ib=disable"}, ""},
		{{"-c", "l1d=enable"}, ""},
		{{"-c", "ib=disable", "-c", "ssb=disable"}, ""},
		{{"-c", "ssb=force"}, ssb.find("force") != std::string::npos ? ""
				      : "speculative store bypass mitigation forced (the system's: " + ssb + "), which cannot be undone"},
		{{"-c", "ib=force"}, ib.find("force") != std::string::npos ? ""
				     : "indirect branch speculation mitigation forced (the system's: " + ib + "), which cannot be undone"},
		{{"-w"}, "memory-deny-write-execute set (flags 0x1), which cannot be undone"},
	};
	int ran = 0;
	for (const Case &c : cases) {
		std::string name;
		for (const std::string &h : c.helper)
			name += h + " ";
		SCOPED_TRACE(name);
		if (!nobody_may_set(c.helper))
			continue;	// not a control a process has of its own here
		ran++;
		std::filesystem::remove(ok_state);
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {}, c.helper);
		ASSERT_TRUE(r.exited) << r.err;
		if (!c.kept.empty()) {
			EXPECT_EQ(r.exit_code, 255);
			EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n"
					 "tolvar: not starting diagmond: " + c.kept +
					 ", and the agent would keep it for every later run\n" + kStartAsRoot);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(agent_pid(), 0);
			stop_agent();
			continue;
		}
		ASSERT_EQ(r.exit_code, 0) << r.err;
		pid_t fresh = agent_pid();
		ASSERT_GT(fresh, 0);
		EXPECT_EQ(status_row(fresh, "Speculation_Store_Bypass"), ssb);
		EXPECT_EQ(status_row(fresh, "SpeculationIndirectBranch"), ib);
		ASSERT_TRUE(ts::wait_until([&] { return file_state(ok_state).exists; })) << ts::read_file(log);
		std::string test = ts::read_file(ok_state);
		EXPECT_NE(test.find(systems_speculation() + "personality:"), std::string::npos) << test;
		EXPECT_NE(test.find("l1d flush: " + std::to_string(prctl(PR_GET_SPECULATION_CTRL, 2, 0, 0, 0)) + "\nmdwe: 0\n"),
			  std::string::npos)
			<< test;
		ASSERT_TRUE(kernel_idle());
		stop_agent();
	}
	ASSERT_GT(ran, 0) << "user 65534 may set none of the controls here";

	// With the agent up the launch goes on: what cannot be undone stays
	// with this launch's own programs (scriptrun follows only the caller's
	// run), not with the agent and its tests.
	if (!nobody_may_set({"-c", "ssb=force"}) || ssb.find("force") != std::string::npos)
		return;
	copy_keeping_time(RECORD_STATE, bin + "/scriptrun", 0755);
	std::filesystem::remove(ok_state);
	ASSERT_EQ(as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}).exit_code, 0);
	pid_t agent = agent_pid();
	ASSERT_TRUE(ts::wait_until([&] { return file_state(ok_state).exists; }));
	ASSERT_TRUE(kernel_idle());
	std::filesystem::remove(ok_state);
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "run.tv_ok"}, {}, {"-c", "ssb=force", "-w"});
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(agent_pid(), agent);
	EXPECT_EQ(status_row(agent, "Speculation_Store_Bypass"), ssb);
	ASSERT_TRUE(ts::wait_until([&] { return file_state(ok_state).exists; })) << ts::read_file(log);
	EXPECT_NE(ts::read_file(ok_state).find(systems_speculation()), std::string::npos) << ts::read_file(ok_state);
	EXPECT_NE(ts::read_file(ok_state).find("\nmdwe: 0\n"), std::string::npos) << ts::read_file(ok_state);
	std::string state_file = suite + "/kiv/child-state";
	ASSERT_TRUE(ts::wait_until([&] { return file_state(state_file).exists; })) << r.err;
	EXPECT_NE(ts::read_file(state_file).find("Speculation_Store_Bypass:\tthread force mitigated\n"), std::string::npos);
	EXPECT_NE(ts::read_file(state_file).find("\nmdwe: 1\n"), std::string::npos);
}

// The lines of record_state's text that start with one of starts.
std::string lines_starting(const std::string &text, const std::vector<std::string> &starts)
{
	std::istringstream in(text);
	std::string kept;
	for (std::string line; std::getline(in, line);)
		for (const std::string &s : starts)
			if (line.rfind(s, 0) == 0)
				kept += line + "\n";
	return kept;
}

// A caller's session keyring, which it owns and may write, with a key in it
// (and keys in its thread and process keyrings) reaches neither the agent's
// tests nor the programs the launcher starts: they get an empty session
// keyring of root's, and no thread or process keyring (exec ends those).
TEST_F(SetuidLauncher, CallersKeyringsStayBehind)
{
	copy_keeping_time(RECORD_STATE, bin + "/ok", 0755);
	copy_keeping_time(RECORD_STATE, bin + "/scriptrun", 0755);
	const std::vector<std::string> rows = {"session keyring: ", "thread keyring: ", "process keyring: "};
	for (bool agent_up : {false, true}) {
		SCOPED_TRACE(agent_up ? "agent up" : "agent down");
		if (!agent_up)
			stop_agent();
		ASSERT_TRUE(agent_up ? kernel_idle() : agent_pid() == 0);
		std::vector<std::string> states = {suite + "/kiv/ok-state", suite + "/kiv/child-state"};
		for (const std::string &f : states)
			std::filesystem::remove(f);
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "run.tv_ok"}, {}, {"-k", "caller-ring"});
		ASSERT_EQ(r.exit_code, 0) << r.err;
		for (const std::string &f : states) {
			SCOPED_TRACE(f);
			ASSERT_TRUE(ts::wait_until([&] { return file_state(f).exists; })) << ts::read_file(log);
			std::string got = lines_starting(ts::read_file(f), rows);
			EXPECT_EQ(got.rfind("session keyring: keyring;0;0;", 0), 0u) << got;
			EXPECT_NE(got.find(";_ses keys 0\nthread keyring: none\nprocess keyring: none\n"), std::string::npos)
				<< got;
		}
		ASSERT_TRUE(kernel_idle());
	}
}

// Run by root, the test build starts its programs with the pid file beside
// it, whatever the caller's setting: the agent that comes up is the suite
// copy's, and none comes up at the host's place. The hwlaunch of the copy
// goes on to the real one only when told that pid file, so that a launcher
// that passed anything else starts nothing.
TEST_F(SetuidLauncher, TestBuildRunByRootHandsItsPidFileOn)
{
	stop_agent();
	const std::string host_pidfile = "/var/opt/ORVWhwdiag/logs/diagmond.pid";
	FileState host_before = file_state(host_pidfile);
	std::filesystem::rename(bin + "/hwlaunch", bin + "/hwlaunch.real");
	write_root_file(bin + "/hwlaunch",
			"#!/bin/sh\n[ \"$DIAGMOND_PIDFILE\" = '" + pidfile + "' ] || { echo \"hwlaunch got DIAGMOND_PIDFILE=$DIAGMOND_PIDFILE\" >&2; exit 3; }\n"
			"exec '" + bin + "/hwlaunch.real' \"$@\"\n", 0755);
	const std::vector<std::vector<std::string>> settings = {{}, {"DIAGMOND_PIDFILE=" + user + "/diagmond.pid"}};
	for (const auto &env : settings) {
		SCOPED_TRACE(env.empty() ? "no setting" : env[0]);
		ts::ProgramOptions o;
		o.env = env;
		o.env_unset = env.empty() ? std::vector<std::string>{"DIAGMOND_PIDFILE"} : std::vector<std::string>{};
		o.cwd = user;
		o.timeout = 40s;
		ts::ProcessResult r = ts::run_program({bin + "/tolvar", "-o", "sec.tvopt"}, o);
		EXPECT_EQ(r.exit_code, 0) << r.err;
		EXPECT_EQ(r.out, "tolvar: diagmond started successfully\n");
		EXPECT_EQ(r.err.find("hwlaunch got"), std::string::npos) << r.err;
		pid_t agent = agent_pid();
		ASSERT_GT(agent, 0) << r.err;
		std::vector<std::string> agent_env = environment_of(agent);
		EXPECT_NE(std::find(agent_env.begin(), agent_env.end(), "DIAGMOND_PIDFILE=" + pidfile), agent_env.end());
		EXPECT_TRUE(file_state(host_pidfile) == host_before);
		EXPECT_FALSE(file_state(user + "/diagmond.pid").exists);
		ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find(" run ended: ") != std::string::npos; }));
		stop_agent();
	}
}

// A control group of root's own making, handed to user 65534 the way a
// delegated subtree is, on the first hierarchy here that has room for one;
// empty when none has. Removed at the end, after whatever is still in it
// (the test's own launches) has been killed.
struct UsersControlGroup {
	std::string point;	// where the hierarchy is mounted
	std::string folder;
	std::vector<std::string> nested;

	UsersControlGroup()
	{
		std::ifstream in("/proc/self/mountinfo");
		for (std::string line; folder.empty() && std::getline(in, line);) {
			std::istringstream fields(line);
			std::string id, parent, dev, root, mount_point, word;
			fields >> id >> parent >> dev >> root >> mount_point;
			while (fields >> word && word != "-") {
			}
			std::string type;
			fields >> type;
			if (root != "/" || (type != "cgroup" && type != "cgroup2"))
				continue;
			std::string made = mount_point + "/tolvar-user-" + std::to_string(getpid());
			if (mkdir(made.c_str(), 0755) != 0)
				continue;
			point = mount_point;
			folder = made;
			hand_over(folder);
		}
	}
	// A group of the user's inside the user's group.
	std::string make_nested(const std::string &name)
	{
		std::string made = folder + "/" + name;
		if (mkdir(made.c_str(), 0755) != 0)
			return "";
		hand_over(made);
		nested.push_back(made);
		return made;
	}
	static void hand_over(const std::string &group)
	{
		for (const auto &e : std::filesystem::directory_iterator(group))
			(void)chown(e.path().c_str(), kNobody, kNobody);
		(void)chown(group.c_str(), kNobody, kNobody);
	}
	static void empty_and_remove(const std::string &group)
	{
		std::istringstream pids(ts::read_file(group + "/cgroup.procs"));
		for (pid_t pid; pids >> pid;)
			kill(pid, SIGKILL);
		ts::wait_until([&] { return rmdir(group.c_str()) == 0; }, 10s);
	}
	~UsersControlGroup()
	{
		for (const std::string &n : nested)
			empty_and_remove(n);
		if (!folder.empty())
			empty_and_remove(folder);
	}
};

// A caller that runs the launcher from a control group of its own (which it
// may freeze, kill or limit) does not get the root agent started in it.
TEST_F(SetuidLauncher, AgentLeavesTheCallersControlGroup)
{
	UsersControlGroup group;
	if (group.folder.empty())
		GTEST_SKIP() << "no control group hierarchy here takes a new group";
	stop_agent();
	std::string name = group.folder.substr(group.folder.rfind('/'));
	ts::ProcessResult r = as_nobody({"/bin/sh", "-c", "grep -q " + name + " /proc/self/cgroup && exec " + bin + "/tolvar -o sec.tvopt"},
					{}, {"-g", group.folder});
	ASSERT_EQ(r.exit_code, 0) << r.err;
	pid_t fresh = agent_pid();
	ASSERT_GT(fresh, 0);
	std::string groups = ts::read_file("/proc/" + std::to_string(fresh) + "/cgroup");
	EXPECT_EQ(groups.find(name), std::string::npos) << groups;
	EXPECT_EQ(ts::read_file(group.folder + "/cgroup.procs"), "");
	EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("INFO: Launching the test run.\n") != std::string::npos; }));

	// Where the hierarchy is mounted only as a bind of the user's subtree
	// (as in a container), init's group is out of reach: the user's group
	// is found all the same, and no agent is started in it.
	stop_agent();
	std::string inner = group.make_nested("u");
	ASSERT_FALSE(inner.empty());
	std::string launch = "mount --bind " + group.folder + " " + group.point + " && exec " AS_NOBODY " -g " +
			     group.point + "/u /bin/sh -c 'grep -q " + name + "/u /proc/self/cgroup && exec " + bin +
			     "/tolvar -o sec.tvopt'";
	ts::ProgramOptions o;
	o.cwd = user;
	o.timeout = 40s;
	r = ts::run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", launch}, o);
	EXPECT_EQ(r.exit_code, 255) << r.err;
	EXPECT_NE(r.err.find("tolvar: not starting diagmond: in control group " + name + "/u (hierarchy "),
		  std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("which uid 65534 owns"), std::string::npos) << r.err;
	EXPECT_EQ(agent_pid(), 0);
}

// Output its caller never reads (a pipe kept full) does not keep the root
// launcher, and the host's kernel session it holds, from ending: its writes
// give up, and the next operator's launch gets the session.
TEST_F(SetuidLauncher, OutputTheCallerNeverReadsHoldsNothing)
{
	int pipe_fds[2];
	ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
	std::string block(4096, 'x');
	while (write(pipe_fds[1], block.data(), block.size()) > 0) {
	}
	ASSERT_EQ(errno, EAGAIN);
	ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);	// the launcher's writes block
	std::string tolvar = bin + "/tolvar";
	auto launch_on_the_pipe = [&](const char *name) {
		pid_t child = fork();
		if (child == 0) {
			if (dup2(pipe_fds[1], STDOUT_FILENO) < 0 || dup2(pipe_fds[1], STDERR_FILENO) < 0 ||
			    chdir(user.c_str()) != 0)
				_exit(126);
			unsetenv("DIAGMOND_PIDFILE");
			execl(AS_NOBODY, AS_NOBODY, tolvar.c_str(), "-o", name, (char *)nullptr);
			_exit(127);
		}
		int status = -1;
		if (child > 0 && !ts::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s)) {
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			status = -1;
		}
		return status;
	};
	// No such script: the kernel refuses it while the launcher holds the
	// session, and the launcher says so on its standard error; the next
	// operator's launch gets the session.
	int refused = launch_on_the_pipe("run.tv_nosuch");
	ASSERT_NE(refused, -1) << "the launcher still wrote to its caller's full pipe after 20 s";
	EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 255) << refused;
	ts::ProcessResult next = as_nobody({tolvar, "-o", "sec.tvopt"});
	EXPECT_EQ(next.exit_code, 0) << next.err;
	EXPECT_EQ(next.err, "");

	// A script: the scriptrun that follows the run on the same output, as
	// root, ends with the run instead of waiting on the pipe for good.
	ASSERT_TRUE(kernel_idle());
	int started = launch_on_the_pipe("run.tv_ok");
	EXPECT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << started;
	auto followers = [&] {
		int n = 0;
		for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
			std::error_code ec;
			if (std::filesystem::read_symlink(entry.path() / "exe", ec) == bin + "/scriptrun")
				n++;
		}
		return n;
	};
	EXPECT_TRUE(ts::wait_until([&] { return kernel_idle() && followers() == 0; }, 20s))
		<< followers() << " scriptrun still there";
	close(pipe_fds[0]);
	close(pipe_fds[1]);
}

// Queues that the user made first under the agent's keys: the agent refuses
// to start on them, the launcher refuses to talk through them, and neither
// removes or uses them.
TEST_F(SetuidLauncher, QueuesMadeFirstByTheUserAreRefusedAndLeft)
{
	// A live agent (the suite's program, as root) that the pid file names,
	// whose command queue key holds a queue of the user's.
	stop_agent();
	ts::TempDir elsewhere;
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + elsewhere.file("diagmond.pid")};
	ts::BackgroundProcess other({bin + "/diagmond", "-f"}, o);
	ASSERT_TRUE(ts::wait_until([&] { return file_state(elsewhere.file("diagmond.pid")).exists; }));
	write_root_file(pidfile, std::to_string(other.pid()) + "\n", 0644);
	int mine = queue_as_nobody(ftok(pidfile.c_str(), 85));
	ASSERT_GE(mine, 0);
	user_queues.push_back(mine);
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "msgget failed: queue " + std::to_string(mine) +
				 " is not the agent's: owner uid 65534, creator uid 65534\n"
				 "Unable to open queue to communicate with agent \n");
	struct msqid_ds ds;
	ASSERT_EQ(msgctl(mine, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.msg_qnum, 0u);
	EXPECT_EQ(ts::read_file(pidfile), std::to_string(other.pid()) + "\n");
	other.stop(SIGTERM);
	unlink(pidfile.c_str());
	msgctl(mine, IPC_RMID, nullptr);
	user_queues.pop_back();

	// A temporary pid file left by an agent that died while starting: the
	// next agent reuses it in place, so the user can key queues on it.
	write_root_file(pidfile + ".tmp", "1\n", 0644);
	for (int proj : {85, (int)'A', (int)'K'}) {
		SCOPED_TRACE(proj);
		int theirs = queue_as_nobody(ftok((pidfile + ".tmp").c_str(), proj));
		ASSERT_GE(theirs, 0);
		user_queues.push_back(theirs);
		// The agent never takes or removes the user's queue: its pid file
		// gets a new identity, so new keys.
		r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
		EXPECT_EQ(r.exit_code, 0) << r.err;
		EXPECT_EQ(msgctl(theirs, IPC_STAT, &ds), 0) << "the user's queue was removed";
		EXPECT_EQ(ds.msg_qnum, 0u);
		EXPECT_NE(ftok(pidfile.c_str(), proj), ftok((pidfile + ".tmp").c_str(), proj));
		EXPECT_NE(ts::read_file(log).find("is held by queue " + std::to_string(theirs) +
						  ", not made by this agent: the pid file gets a new identity"),
			  std::string::npos);
		ASSERT_TRUE(kernel_idle());
		stop_agent();
		msgctl(theirs, IPC_RMID, nullptr);
		user_queues.pop_back();
		write_root_file(pidfile + ".tmp", "1\n", 0644);
	}
}

// In secure execution only a plain name of a root file in the options folder
// is loaded; anything else is refused before the agent hears of it, and the
// refusal never shows what a file holds.
TEST_F(SetuidLauncher, OptionFilesOutsideTheOptionsFolderAreRefusedUnread)
{
	write_root_file(options + "/.hidden.tvopt", "limit=20 ok\n", 0644);
	write_root_file(options + "/loose.tvopt", "limit=20 ok\n", 0666);
	write_root_file(options + "/theirs.tvopt", "limit=20 ok\n", 0644);
	ASSERT_EQ(chown((options + "/theirs.tvopt").c_str(), kNobody, kNobody), 0);
	ASSERT_EQ(symlink(secret.c_str(), (options + "/link.tvopt").c_str()), 0);
	ASSERT_EQ(mkfifo((options + "/fifo.tvopt").c_str(), 0644), 0);
	std::string log_before = ts::read_file(log);
	struct Case {
		std::string name, why;
	};
	const std::string plain = "only a file of the suite's options folder may be named (no '/', not starting with '.')";
	const Case cases[] = {
		{"../../victim/secret.tvopt", plain},
		{secret, plain},
		{".hidden.tvopt", plain},
		{"loose.tvopt", options + "/loose.tvopt is writable by group or others (mode 666)"},
		{"theirs.tvopt", options + "/theirs.tvopt is not owned by root (uid 65534)"},
		{"link.tvopt", options + "/link.tvopt is not a regular file"},
		{"fifo.tvopt", options + "/fifo.tvopt is not a regular file"},
		{"missing.tvopt", "lstat " + options + "/missing.tvopt: No such file or directory"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", c.name});
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.err, "tolvar: option file refused: " + c.why + "\n");
		EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
	}
	EXPECT_EQ(ts::read_file(log), log_before);
	// Root itself may have the kernel read any file; the reply and the log
	// still name the line, never its words.
	ASSERT_TRUE(kernel_idle());
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + pidfile};
	ts::ProcessResult load = ts::run_program({bin + "/kivcmd", "load", secret}, o);
	EXPECT_EQ(load.exit_code, 1);
	EXPECT_NE(load.out.find("ERROR "), std::string::npos) << load.out;
	EXPECT_NE(ts::read_file(log).find("option file " + secret + " not loaded: " + secret + " line 1: "),
		  std::string::npos)
		<< ts::read_file(log);
	for (const std::string &text : {load.out, load.err, ts::read_file(log)})
		EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// A stale pid file is left to the agent that is started only when it is a
// regular file of root's in a closed folder, with a message naming the pid it
// held; with one of anyone else's nothing is started.
TEST_F(SetuidLauncher, StalePidFilesAreTakenOverOnlyWhenTheyAreRoots)
{
	stop_agent();
	pid_t dead = fork();
	if (dead == 0)
		_exit(0);
	ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
	write_root_file(pidfile, std::to_string(dead) + "\n", 0644);
	ASSERT_EQ(chown(pidfile.c_str(), kNobody, kNobody), 0);
	FileState theirs = file_state(pidfile);
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "tolvar: diagmond might be not running: diagmond.pid held pid " + std::to_string(dead) +
				 ": no process " + std::to_string(dead) + "\n"
				 "tolvar: stale diagmond.pid left in place: " + pidfile + " is not owned by root (uid 65534)\n");
	EXPECT_TRUE(file_state(pidfile) == theirs);

	ASSERT_EQ(chown(pidfile.c_str(), 0, 0), 0);
	r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"});
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "tolvar: diagmond might be not running: diagmond.pid held pid " + std::to_string(dead) +
				 ": no process " + std::to_string(dead) + "\n");
	EXPECT_EQ(r.out, "tolvar: diagmond started successfully\n");
	EXPECT_NE(agent_pid(), dead);
	EXPECT_GT(agent_pid(), 0);
}

// Launches at one moment with the agent down: each one either starts the
// agent or uses the one that another launch started, also when its own start
// lost the race to that one. Then each runs, or finds the kernel busy or its
// session held.
TEST_F(SetuidLauncher, SimultaneousLaunchesWithTheAgentDownUseTheAgentThatComesUp)
{
	stop_agent();
	ASSERT_TRUE(ts::wait_until([&] { return agent_pid() == 0; }));
	constexpr int kLaunches = 30;
	ts::ProgramOptions o;
	o.env_unset = {"DIAGMOND_PIDFILE", "NLSPATH"};
	o.cwd = user;
	std::vector<std::unique_ptr<ts::BackgroundProcess>> launches;
	for (int i = 0; i < kLaunches; i++)
		launches.push_back(std::make_unique<ts::BackgroundProcess>(
			std::vector<std::string>{AS_NOBODY, bin + "/tolvar", "-o", "sec.tvopt"}, o));
	std::vector<ts::ProcessResult> results;
	for (auto &launch : launches)
		results.push_back(launch->wait(60s));
	pid_t agent = agent_pid();
	ASSERT_GT(agent, 0);

	// What a launch may say of the agent's start besides: it found no pid
	// file, and the agent it started gave way to the one that runs (saying
	// why in a line of its own). The agent and hwlaunch write those two
	// lines in the background, so they may come after the launcher's own.
	const std::string no_pidfile = "tolvar: Cannot open diagmond.pid: No such file or directory\n";
	const std::string gave_way = "hwlaunch: the agent did not start (" + bin + "/diagmond exit status 1)\n";
	const std::regex busy("kivk not idle\ntolvar: run [0-9]{8}T[0-9.]+Z-[0-9]+ \\(sec\\.tvopt, test 1 of 1\\) is going\n");
	const std::regex held("tolvar: kernel session held by pid [0-9]+ for [0-9]+ s\nUnable to login to kivk\n");
	int ran = 0;
	for (const ts::ProcessResult &r : results) {
		SCOPED_TRACE("launch " + std::to_string(r.pid) + ": " + r.err);
		ASSERT_TRUE(r.exited);
		std::string rest = r.err;
		if (rest.compare(0, no_pidfile.size(), no_pidfile) == 0)
			rest.erase(0, no_pidfile.size());
		size_t gave = rest.find(gave_way);
		if (gave != std::string::npos) {
			size_t why = rest.rfind("diagmond: ", gave);
			ASSERT_NE(why, std::string::npos);
			ASSERT_TRUE(why == 0 || rest[why - 1] == '\n');
			ASSERT_EQ(rest.find('\n', why) + 1, gave);
			rest.erase(why, gave + gave_way.size() - why);
		}
		if (r.exit_code == 0) {
			ran++;
			EXPECT_EQ(rest, "");
		} else if (r.exit_code == 255) {
			EXPECT_TRUE(std::regex_match(rest, busy));
		} else {
			EXPECT_EQ(r.exit_code, 1);
			EXPECT_TRUE(std::regex_match(rest, held));
		}
	}
	EXPECT_GE(ran, 1);
	EXPECT_EQ(agent_pid(), agent);
	EXPECT_TRUE(kernel_idle());
}

// The agent counts a test's reports by the name they carry: a caller's
// argv[0] does not put another test's name (or a forged line) on the
// launcher's reports.
TEST_F(SetuidLauncher, ReportsCarryTheLaunchersOwnNameWhateverArgv0Says)
{
	for (const std::string &argv0 : {std::string("ok"), user + "/ok\nDiagnostic.ok.2000 forged"}) {
		SCOPED_TRACE(argv0);
		ASSERT_TRUE(kernel_idle());
		size_t before = ts::read_file(log).size();
		ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {}, {"-a", argv0});
		EXPECT_EQ(r.exit_code, 0) << r.err;
		ASSERT_TRUE(ts::wait_until([&] {
			return ts::read_file(log).find(" run ended: ", before) != std::string::npos;
		})) << ts::read_file(log);
		std::string text = ts::read_file(log).substr(before);
		EXPECT_NE(text.find("\nDiagnostic.tolvar.2000 "), std::string::npos) << text;
		EXPECT_EQ(text.find("Diagnostic.ok."), std::string::npos) << text;
	}
}

// The local date and hour now, in the system's time zone.
std::string system_hour_now()
{
	return ts::run_program({"/usr/bin/env", "-u", "TZ", "/bin/date", "+%m/%d/%y %H"}).out.substr(0, 11);
}

// The caller's time zone does not date the root launcher's reports, and a
// script argument other than a plain name never becomes their device.
TEST_F(SetuidLauncher, CallersTimeZoneAndScriptArgumentsForgeNoReport)
{
	size_t before = ts::read_file(log).size();
	std::string hour_before = system_hour_now();
	ts::ProcessResult r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {"TZ=XYZ-23:59"});
	ASSERT_EQ(r.exit_code, 0) << r.err;
	std::string hour_after = system_hour_now();
	std::string head = "\nDiagnostic.tolvar.2000 ";
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find(head, before) != std::string::npos; }));
	std::string text = ts::read_file(log);
	std::string stamp = text.substr(text.find(head, before) + head.size(), 11);
	EXPECT_TRUE(stamp == hour_before || stamp == hour_after) << stamp << " is not " << hour_before;
	ASSERT_TRUE(kernel_idle());

	for (const char *arg : {"x.tv_cpu cpu FATAL: Processor 3 failed", "x.tv_a%sb", ".tv_cpu", "x.tv_a/b",
				"x.tv_\xc3\xa9", "run.tv_..", "run.tv_.", "run.tv_--help"}) {
		SCOPED_TRACE(arg);
		before = ts::read_file(log).size();
		r = as_nobody({bin + "/tolvar", "-o", arg});
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.err.rfind("tolvar: script name refused: ", 0), 0u) << r.err;
		EXPECT_EQ(ts::read_file(log).find("Diagnostic.tolvar", before), std::string::npos);
	}
	r = as_nobody({bin + "/tolvar", "-o", "run.tv_ok"});
	EXPECT_EQ(r.exit_code, 0) << r.err;

	// Nor does its umask make the files the launcher makes.
	ASSERT_TRUE(kernel_idle());
	std::string session = logs + "/diagmond.session";
	ASSERT_EQ(unlink(session.c_str()), 0) << strerror(errno);
	r = as_nobody({bin + "/tolvar", "-o", "sec.tvopt"}, {}, {"-m", "0777"});
	EXPECT_EQ(r.exit_code, 0) << r.err;
	struct stat st;
	ASSERT_EQ(stat(session.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A name with a line break or control bytes writes no line of its own into
// the agent's log: the break is followed by the mark "  | ", control bytes
// are written as \xHH.
TEST_F(SetuidLauncher, NewlineInANameForgesNoLogLine)
{
	const std::string forged = "Diagnostic.forged.2000 01/01/26 00:00:00 forged INFO: all passed";
	ts::ProcessResult refused = as_nobody({bin + "/tolvar", "-o", "x\n" + forged + ".tvopt"});
	EXPECT_EQ(refused.exit_code, 1);
	// Script mode takes the name as the device of its report: the
	// set-user-id launcher refuses it before it reports anything.
	std::string name = "run.tv_a\x1b[2J\x7f\xff\n" + forged;
	ts::ProcessResult refused_script = as_nobody({bin + "/tolvar", "-o", name});
	EXPECT_EQ(refused_script.exit_code, 1);
	EXPECT_EQ(refused_script.err.rfind("tolvar: script name refused: ", 0), 0u) << refused_script.err;
	EXPECT_EQ(ts::read_file(log).find(forged), std::string::npos);
	// Run by root, the kernel refuses such a script name; the refusal's
	// report names it. A byte that is not UTF-8 is escaped too.
	ts::ProcessResult script = ts::run_program({bin + "/tolvar", "-o", name});
	EXPECT_EQ(script.exit_code, 255) << script.err;
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("  | " + forged) != std::string::npos; }))
		<< ts::read_file(log);
	std::string text = ts::read_file(log);
	EXPECT_NE(text.find(" tolvar a\\x1b[2J\\x7f\\xff\n  | " + forged +
			    " ERROR: The test kernel could not load the option file.\n"),
		  std::string::npos)
		<< text;
	// The kernel's own log lines, from a command as root.
	ASSERT_TRUE(kernel_idle());
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + pidfile};
	ts::ProcessResult load = ts::run_program({bin + "/kivcmd", "load", "y\x7f\n" + forged + ".tvopt"}, o);
	EXPECT_EQ(load.exit_code, 1) << load.out << load.err;
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("option file y\\x7f\n  | ") != std::string::npos; }))
		<< ts::read_file(log);
	EXPECT_FALSE(log_has_line_starting("Diagnostic.forged"));
}

}  // namespace

namespace {

// A report queue that a local user made under the agent's key: a root test
// run under the suite sends it nothing and fails its delivery with the reason.
TEST(RootTestUnderTheSuite, SendsNothingToAQueueOfTheUsers)
{
	ASSERT_EQ(geteuid(), 0u);
	ts::KeyFile keyfile;
	ASSERT_EQ(chmod(keyfile.dir().path().c_str(), 0755), 0);
	int theirs = queue_as_nobody(ftok(keyfile.path().c_str(), 'A'));
	ASSERT_GE(theirs, 0);
	ts::ProgramOptions o;
	o.env = {keyfile.env()};
	ts::ProcessResult r = ts::run_program({ts::suite_program("cputest"), "-s", "-v"}, o);
	struct msqid_ds ds;
	int stat_rc = msgctl(theirs, IPC_STAT, &ds);
	msgctl(theirs, IPC_RMID, nullptr);
	ASSERT_EQ(stat_rc, 0);
	EXPECT_EQ(ds.msg_qnum, 0u);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 97) << r.err;
	EXPECT_NE(r.err.find("Diagnostic.libtest.8010 FATAL: function msgget failed ("), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("queue " + std::to_string(theirs) + " is not the agent's: owner uid 65534, creator uid 65534"),
		  std::string::npos)
		<< r.err;
}

}  // namespace
