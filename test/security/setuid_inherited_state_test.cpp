// Attacks through the state a caller hands on through exec: descriptors,
// signals and settings, resource limits, scheduling, personality and memory
// policy, speculation controls, keyrings, control groups and an output nobody
// reads. None of it may reach the root agent, its tests or the programs the
// launcher starts. The set-user-id suite they run against is the fixture's
// (setuid_fixture.h).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuid_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace setuid_test {
namespace {

// What a refusal to start the agent tells the operator to do instead.
const std::string kStartAsRoot =
	"tolvar: start the agent as root (systemctl start diagmond, or hwlaunch -x from a root login shell), then "
	"launch again\n";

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
	// The launcher's path goes in as an argument, never into the command's text.
	const std::string launch = "echo 1000 > /proc/self/oom_score_adj && exec /usr/bin/taskset -c 0 /usr/bin/nice -n 19 "
				   "/usr/bin/chrt -i 0 /usr/bin/ionice -c 3 \"$1\" -o sec.tvopt";
	ts::ProcessResult r = as_nobody({"/bin/sh", "-c", launch, "sh", bin + "/tolvar"});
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
	// Names and paths go in as the script's arguments, never into its text.
	const std::string in_group_launch = "grep -q \"$1\" /proc/self/cgroup && exec \"$2\" -o sec.tvopt";
	ts::ProcessResult r = as_nobody({"/bin/sh", "-c", in_group_launch, "sh", name, bin + "/tolvar"}, {},
					{"-g", group.folder});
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
	const std::string launch = "mount --bind \"$1\" \"$2\" && exec \"$3\" -g \"$2/u\" /bin/sh -c \"$4\" sh \"$5\" \"$6\"";
	ts::ProgramOptions o;
	o.cwd = user;
	o.timeout = 40s;
	r = ts::run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", launch, "sh",
			     group.folder, group.point, AS_NOBODY, in_group_launch, name + "/u", bin + "/tolvar"},
			    o);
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

}  // namespace
}  // namespace setuid_test
