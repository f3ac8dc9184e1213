// The set-user-id suite that every attack starts from, and the fixture's
// ways of running the launcher as user 65534 and watching the agent.
#include "setuid_fixture.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;

namespace setuid_test {
namespace {

// A folder of root's, 0755 whatever the umask.
void make_folder(const std::string &path)
{
	std::filesystem::create_directories(path);
	chmod(path.c_str(), 0755);
}

// Returns the text before the last slash: "/tmp/a" gives "/tmp", "/tmp" gives an empty string, and
// a path with no slash comes back unchanged.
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
	// Climbs from the folder to the root: "/var/tmp", "/var", then "/" in place of the empty
	// string dir_of gives, and the step after "/" ends the loop.
	for (std::string p = path; !p.empty(); p = p == "/" ? "" : (dir_of(p).empty() ? "/" : dir_of(p))) {
		struct stat st;
		// Group or world write access passes only with the sticky bit, which keeps other users
		// from renaming or deleting root's entries. A /tmp of mode 1777 is accepted, a folder of
		// mode 0775 is not.
		if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IXOTH) == 0 ||
		    ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
			why = p + " is not a root folder that every user may traverse and only root may change";
			return false;
		}
	}
	return true;
}

}  // namespace

void copy_keeping_time(const std::string &from, const std::string &to, mode_t mode)
{
	namespace fs = std::filesystem;
	fs::copy_file(from, to, fs::copy_options::overwrite_existing);
	// Writing the content stamps the copy with the current time, so the source's time goes on
	// afterwards; the chmod that follows leaves it alone.
	fs::last_write_time(to, fs::last_write_time(from));
	chmod(to.c_str(), mode);
}

FileState file_state(const std::string &path)
{
	FileState s;
	struct stat st;
	// lstat describes a symbolic link itself, not its target. A missing path returns the default
	// state, so two missing files compare equal.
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

std::string status_field(pid_t pid, const std::string &field)
{
	std::istringstream in(ts::read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(in, line);)
		if (line.rfind(field, 0) == 0) {
			std::string v = line.substr(field.size());
			// Only leading blanks go: "Uid:\t0\t0\t0\t0" yields "0\t0\t0\t0", with the inner tabs
			// kept for callers to compare.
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

void SetuidLauncher::SetUp()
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
	// mkdtemp writes the generated name into its argument, hence the writable, NUL-terminated copy
	// of the pattern.
	std::string pattern = base + "/tolvar-suid-XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
	top = buf.data();
	// mkdtemp creates the folder with mode 0700, which user 65534 could not enter.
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
	// The logs folder is not in this list, so it exists only once the launch below has created it.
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
	// The recursive iterator yields what lies below suite but not suite itself, which therefore
	// needs its own call.
	std::filesystem::permissions(suite, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
				     std::filesystem::perm_options::remove, ec);
	// Set after the copying, because copy_keeping_time ends with a chmod to 0755 that would clear
	// the bit. A test that replaces this file has to set it again.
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
	// The four values are the real, effective, saved and file system user ids. The set-user-id bit
	// alone would leave the real one at 65534, so four zeros show that the caller's id is gone.
	EXPECT_EQ(status_field(agent, "Uid:"), "0\t0\t0\t0");
	EXPECT_EQ(file_state(pidfile).uid, 0u);
	// Test bodies start only after this first run has ended, so its output does not mix with
	// theirs.
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find(" run ended: ") != std::string::npos; }))
		<< ts::read_file(log);
}

void SetuidLauncher::TearDown()
{
	// Comes before the folder is removed, since the agent's pid is read from a file inside it.
	stop_agent();
	// System V queues outlive their creators and are not files under top, so they are removed by
	// id.
	for (int id : user_queues)
		msgctl(id, IPC_RMID, nullptr);
	if (!top.empty())
		std::filesystem::remove_all(top);
}

void SetuidLauncher::write_root_file(const std::string &path, const std::string &content, mode_t mode)
{
	// The temporary stream closes at the end of this statement, so the content is written before
	// the mode is set.
	std::ofstream(path) << content;
	ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

ts::ProcessResult SetuidLauncher::as_nobody(const std::vector<std::string> &argv, const std::vector<std::string> &env,
					    const std::vector<std::string> &helper_options)
{
	// The helper's own options must precede the program, as in AS_NOBODY -l nofile=6 tolvar -o
	// sec.tvopt.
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

pid_t SetuidLauncher::agent_pid()
{
	struct stat st;
	// Returns 0 for a missing file or anything but a regular one, so a planted link is not
	// followed. A positive result does not prove that the process is alive.
	if (lstat(pidfile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	return (pid_t)atoi(ts::read_file(pidfile).c_str());
}

void SetuidLauncher::stop_agent()
{
	pid_t pid = agent_pid();
	// A pid of 0 or below would make kill signal a whole process group, and a stale pid may belong
	// to another program by now, so the name is compared first.
	if (pid <= 0 || ts::read_file("/proc/" + std::to_string(pid) + "/comm") != "diagmond\n")
		return;
	kill(pid, SIGTERM);
	// Signal 0 only tests whether the pid exists. After 10 s the failure is recorded without
	// aborting, so the cleanup in TearDown still runs.
	if (!ts::wait_until([pid] { return kill(pid, 0) != 0; }, 10s)) {
		ADD_FAILURE() << "agent " << pid << " did not stop";
		kill(pid, SIGKILL);
	}
}

bool SetuidLauncher::kernel_idle()
{
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + pidfile};
	return ts::wait_until([&] {
		// Each poll starts a new kivcmd, directly as root. After 20 s the result is false, and the
		// caller decides whether that fails the test.
		return ts::run_program({bin + "/kivcmd", "status", "/"}, o).out.rfind("idle", 0) == 0;
	}, 20s);
}

bool SetuidLauncher::log_has_line_starting(const std::string &start)
{
	std::istringstream in(ts::read_file(log));
	for (std::string line; std::getline(in, line);)
		if (line.rfind(start, 0) == 0)
			return true;
	return false;
}

std::vector<std::string> SetuidLauncher::markers()
{
	std::vector<std::string> found;
	// The result follows the order of this list, not the order in which the programs ran.
	for (const char *m : {"ran-hwlaunch", "ran-scriptrun", "ran-diagmond", "ran-tolvar", "env-read"})
		if (access((user + "/" + m).c_str(), F_OK) == 0)
			found.push_back(m);
	return found;
}

}  // namespace setuid_test
