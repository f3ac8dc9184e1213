// Attacks on the files and queues the launcher and the agent trust: the
// launcher's folder and links to it, where the agent keeps its pid file, lock
// and log, stale and racing pid files, queues a user made first, and option
// files outside the options folder. The set-user-id suite they run against is
// the fixture's (setuid_fixture.h).
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuid_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace setuid_test {
namespace {

// Removes what the agent keeps in its folder (diagmond.*).
void remove_agent_files(const std::string &folder)
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(folder, ec))
		if (e.path().filename().string().rfind("diagmond.", 0) == 0)
			std::filesystem::remove(e.path(), ec);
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
	// lines in the background, so they may come after the launcher's own,
	// and the launcher's may come between them: only the agent's line comes
	// before hwlaunch's, which waits for the agent to end.
	const std::string no_pidfile = "tolvar: Cannot open diagmond.pid: No such file or directory\n";
	const std::string gave_way = "hwlaunch: the agent did not start (" + bin + "/diagmond exit status 1)\n";
	const std::regex busy("kivk not idle\ntolvar: run [0-9]{8}T[0-9.]+Z-[0-9]+ \\(sec\\.tvopt, test 1 of 1\\) is going\n");
	const std::regex held("tolvar: kernel session held by pid [0-9]+ for [0-9]+ s\nUnable to login to kivk\n");
	int ran = 0;
	SCOPED_TRACE("agent's log:\n" + ts::read_file(log));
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
			ASSERT_TRUE(gave == 0 || rest[gave - 1] == '\n');
			rest.erase(gave, gave_way.size());
			rest.erase(why, rest.find('\n', why) + 1 - why);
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
}  // namespace setuid_test
