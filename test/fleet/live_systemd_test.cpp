// The agent as a service under a live systemd: the machine's systemd runs as
// the init process of namespaces of its own (fixtures/systemd_box), with the
// unit installed as cmake --install installs it and a drop-in that gives the
// agent the test's key file. hwlaunch -x, run inside, has systemd start the
// agent; systemd restarts it after a SIGKILL, reloads it with SIGHUP and
// stops it with SIGTERM, and the agent drains and removes its queues.
#include <dirent.h>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "keyfile.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

const int kQueueProjects[] = {KIV_PROJ_COMMAND, KIV_PROJ_REPORT, KIV_PROJ_TESTMSG};

std::string link_of(const std::string &path)
{
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The last field of /proc/PID/status's NSpid line: the pid as the process's
// own pid namespace sees it.
pid_t inner_pid(pid_t pid)
{
	std::istringstream status(ts::read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(status, line);)
		if (line.rfind("NSpid:", 0) == 0)
			return (pid_t)std::stol(line.substr(line.find_last_of(" \t") + 1));
	return 0;
}

// systemd in its box, started by the fixture program; powered off and
// waited for when the object goes.
class SystemdBox {
public:
	SystemdBox(const ts::TempDir &dir, const std::string &unit_path)
	{
		process_ = std::make_unique<ts::BackgroundProcess>(
			std::vector<std::string>{SYSTEMD_BOX_PATH, dir.path(), unit_path, "kiv-test.target"});
		ts::wait_until([&] {
			std::string out = process_->output_so_far();
			if (out.rfind("pid ", 0) == 0 && out.find('\n') != std::string::npos)
				init_ = (pid_t)std::stol(out.substr(4));
			return init_ > 0 || !process_->running();
		});
		if (init_ > 0) {
			pid_ns_ = link_of("/proc/" + std::to_string(init_) + "/ns/pid");
			ts::wait_until([&] {
				std::string state = systemctl({"is-system-running"}).out;
				return state == "running\n" || state == "degraded\n" || !process_->running();
			}, 30s);
			up_ = process_->running() && systemctl({"is-system-running"}).out == "running\n";
		}
		if (!process_->running()) {
			ts::ProcessResult r = process_->wait(5s);
			cannot_ = r.exited && r.exit_code == 77;
			why_ = r.err;
		} else if (!up_) {
			why_ = systemctl({"list-units", "--failed", "--no-pager"}).out + ts::read_file(dir.file("console"));
		}
	}
	~SystemdBox()
	{
		if (process_->running())
			stop();
	}

	bool up() const { return up_; }
	bool cannot_run_here() const { return cannot_; }
	const std::string &why() const { return why_; }
	pid_t init() const { return init_; }

	// A program run in the box's mount and pid namespaces.
	ts::ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) const
	{
		std::vector<std::string> full = {fleet_test::peer_program("nsenter"), "-t", std::to_string(init_), "-m",
						 "-p", "--"};
		full.insert(full.end(), argv.begin(), argv.end());
		ts::ProgramOptions options;
		options.env = env;
		options.env_unset = {"DIAGMOND_PIDFILE"};
		options.timeout = 60s;
		return ts::run_program(full, options);
	}
	ts::ProcessResult systemctl(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv = {fleet_test::peer_program("systemctl")};
		argv.insert(argv.end(), args.begin(), args.end());
		return run(argv);
	}
	// The unit's properties that systemctl show gives.
	std::map<std::string, std::string> show(const std::string &unit) const
	{
		std::map<std::string, std::string> props;
		std::istringstream text(systemctl({"show", "-p", "ActiveState", "-p", "SubState", "-p", "MainPID", "-p",
						   "NRestarts", "-p", "Result", "-p", "ControlGroup", unit})
						.out);
		for (std::string line; std::getline(text, line);)
			if (line.find('=') != std::string::npos)
				props[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
		return props;
	}
	// The processes of the box whose program is `program` (any but its init
	// process when empty), by their pids on the host.
	std::vector<pid_t> processes_of(const std::string &program = "") const
	{
		std::vector<pid_t> found;
		DIR *proc = opendir("/proc");
		while (struct dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
			if (e->d_name[0] < '0' || e->d_name[0] > '9')
				continue;
			std::string base = std::string("/proc/") + e->d_name;
			pid_t pid = (pid_t)std::stol(e->d_name);
			if (link_of(base + "/ns/pid") == pid_ns_ && pid != init_ &&
			    (program.empty() || link_of(base + "/exe") == program))
				found.push_back(pid);
		}
		if (proc != nullptr)
			closedir(proc);
		return found;
	}
	ts::ProcessResult stop() { return process_->stop(SIGTERM, 40s); }

private:
	std::unique_ptr<ts::BackgroundProcess> process_;
	pid_t init_ = 0;
	std::string pid_ns_, why_;
	bool up_ = false, cannot_ = false;
};

// What the box's systemd loads: the unit as installed under prefix, a drop-in
// with the key file, and the few targets every service is ordered after.
std::string unit_path(const ts::TempDir &dir, const std::string &prefix, const std::string &pidfile)
{
	for (const char *target : {"kiv-test", "sysinit", "basic"})
		dir.write(std::string("units/") + target + ".target", std::string("[Unit]\nDescription=") + target + "\n");
	dir.write("units/diagmond.service.d/keyfile.conf", "[Service]\nEnvironment=DIAGMOND_PIDFILE=" + pidfile + "\n");
	return dir.file("units") + ":" + prefix + "/lib/systemd/system";
}

// The suite and its unit as cmake --install puts them under prefix.
testing::AssertionResult install_suite(const std::string &prefix)
{
	ts::ProcessResult install = ts::run_program(
		{fleet_test::peer_program("cmake"), "--install", CMAKE_BINARY_DIR, "--prefix", prefix}, {{}, {"DESTDIR"}, "", 120s});
	if (install.exit_code != 0)
		return testing::AssertionFailure() << "cmake --install: " << install.err;
	return testing::AssertionSuccess();
}

bool queues_on(const std::string &pidfile)
{
	for (int proj : kQueueProjects)
		if (agent_test::queue_on(pidfile, proj) == -1)
			return false;
	return true;
}

bool no_queue_on(const std::string &pidfile)
{
	for (int proj : kQueueProjects)
		if (agent_test::queue_on(pidfile, proj) != -1)
			return false;
	return true;
}

TEST(LiveSystemd, HwlaunchStartsTheAgentUnderSystemdWhichRestartsAndStopsIt)
{
	ts::TempDir dir;
	std::string prefix = dir.file("prefix");
	ASSERT_TRUE(install_suite(prefix));
	std::string diagmond = prefix + "/kiv/bin/diagmond";
	std::string pidfile = dir.file("logs/diagmond.pid");
	std::string log = dir.file("logs/diagmond.log");
	std::string box_group;
	{
		SystemdBox box(dir, unit_path(dir, prefix, pidfile));
		if (box.cannot_run_here())
			GTEST_SKIP() << "this machine cannot run systemd in namespaces of its own: " << box.why();
		ASSERT_TRUE(box.up()) << box.why();
		EXPECT_EQ(box.systemctl({"show", "-p", "LoadState", "-p", "TimeoutStartUSec", "diagmond.service"}).out,
			  "TimeoutStartUSec=30s\nLoadState=loaded\n");	// in systemctl's order

		// Twice: the second finds the unit's agent running, says so and
		// starts none.
		pid_t main_pid = 0;
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round);
			ts::ProcessResult launch =
				box.run({prefix + "/kiv/bin/hwlaunch", "-x"}, {"DIAGMOND_PIDFILE=" + pidfile});
			if (round == 0) {
				ASSERT_EQ(launch.exit_code, 0) << launch.err;
			} else {
				EXPECT_EQ(launch.exit_code, 1);
				EXPECT_NE(launch.err.find("an agent is already running (pid " + std::to_string(main_pid) + ")"),
					  std::string::npos)
					<< launch.err;
			}
			std::map<std::string, std::string> unit = box.show("diagmond.service");
			EXPECT_EQ(unit["ActiveState"], "active");
			EXPECT_EQ(unit["ControlGroup"], "/system.slice/diagmond.service");
			std::vector<pid_t> agents = box.processes_of(diagmond);
			ASSERT_EQ(agents.size(), 1u);
			pid_t inner = inner_pid(agents[0]);
			EXPECT_EQ(unit["MainPID"], std::to_string(inner));
			if (round == 0)
				main_pid = inner;
			EXPECT_EQ(inner, main_pid);
			// Type=notify: started means ready, with its pid file and queues.
			EXPECT_EQ(agent_test::read_pid(pidfile), inner);
			EXPECT_TRUE(queues_on(pidfile));
			std::string cgroup = ts::read_file("/proc/" + std::to_string(agents[0]) + "/cgroup");
			EXPECT_NE(cgroup.find("/system.slice/diagmond.service\n"), std::string::npos) << cgroup;
			box_group = cgroup.substr(cgroup.rfind(':') + 1);
			box_group = box_group.substr(0, box_group.find("/system.slice"));
		}

		// Killed, it is started again (Restart=on-failure, RestartSec=5).
		std::vector<pid_t> agents = box.processes_of(diagmond);
		ASSERT_EQ(agents.size(), 1u);
		ASSERT_EQ(kill(agents[0], SIGKILL), 0);
		std::map<std::string, std::string> unit;
		EXPECT_TRUE(ts::wait_until([&] {
			unit = box.show("diagmond.service");
			return unit["NRestarts"] == "1" && unit["SubState"] == "running";
		}, 20s)) << unit["NRestarts"] << " " << unit["SubState"];
		agents = box.processes_of(diagmond);
		ASSERT_EQ(agents.size(), 1u);
		EXPECT_NE(inner_pid(agents[0]), main_pid);
		EXPECT_EQ(unit["MainPID"], std::to_string(inner_pid(agents[0])));
		EXPECT_TRUE(ts::wait_until([&] { return queues_on(pidfile); }));

		// Reloaded (ExecReload), the same agent reopens its log.
		ts::ProcessResult reload = box.systemctl({"reload", "diagmond.service"});
		EXPECT_EQ(reload.exit_code, 0) << reload.err;
		EXPECT_TRUE(ts::wait_until([&] {
			return ts::read_file(log).find("log reopened (signal SIGHUP)") != std::string::npos;
		})) << ts::read_file(log);
		EXPECT_EQ(box.show("diagmond.service")["MainPID"], std::to_string(inner_pid(agents[0])));

		// Stopped by systemd while reports wait on its queue: systemd sends
		// SIGTERM (and SIGCONT), the agent logs them, removes its queues
		// and its pid file, and ends well.
		ASSERT_EQ(kill(agents[0], SIGSTOP), 0);
		int reports = agent_test::queue_on(pidfile, KIV_PROJ_REPORT);
		ASSERT_NE(reports, -1);
		std::vector<std::string> lines;
		for (int i = 0; i < 3; i++) {
			lines.push_back("Diagnostic.service." + std::to_string(i) + " queued at the stop");
			struct {
				long mtype;
				char text[128];
			} rec = {4, {}};
			snprintf(rec.text, sizeof rec.text, "%s", lines.back().c_str());
			ASSERT_EQ(msgsnd(reports, &rec, lines.back().size(), 0), 0);
		}
		ts::ProcessResult stop = box.systemctl({"stop", "diagmond.service"});
		EXPECT_EQ(stop.exit_code, 0) << stop.err;
		unit = box.show("diagmond.service");
		EXPECT_EQ(unit["ActiveState"], "inactive");
		EXPECT_EQ(unit["SubState"], "dead");	// no restart waits
		EXPECT_EQ(unit["Result"], "success");
		EXPECT_TRUE(box.processes_of(diagmond).empty());
		EXPECT_TRUE(no_queue_on(pidfile));
		EXPECT_FALSE(agent_test::file_exists(pidfile));
		// Logged between the last start and the stop's end, in order.
		std::string text = ts::read_file(log);
		size_t started = text.rfind("agent started"), stopped = text.rfind("agent stopped");
		ASSERT_TRUE(started != std::string::npos && stopped != std::string::npos && started < stopped) << text;
		size_t at = started;
		for (const std::string &line : lines) {
			at = text.find(line + "\n", at);
			EXPECT_LT(at, stopped) << line << "\n" << text;
		}
		EXPECT_NE(text.find("stopping (signal SIGTERM)", started), std::string::npos) << text;
		EXPECT_EQ(text.find("init system not told"), std::string::npos) << text;

		ts::ProcessResult end = box.stop();
		EXPECT_TRUE(end.exited && end.exit_code == 0) << end.exit_code << " " << end.term_signal << end.err;
		EXPECT_TRUE(box.processes_of().empty());
	}
	// Nothing left: the box's cgroup went with it.
	ASSERT_FALSE(box_group.empty());
	for (const char *hierarchy : {"/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"})
		EXPECT_FALSE(agent_test::file_exists(hierarchy + box_group)) << hierarchy << box_group;
}

TEST(LiveSystemd, HwlaunchLeavesTheUnitAloneForAnotherKeyFileOrARunningAgent)
{
	ts::TempDir dir;
	std::string prefix = dir.file("prefix");
	ASSERT_TRUE(install_suite(prefix));
	std::string unit_pidfile = dir.file("logs/diagmond.pid");
	std::string own_pidfile = dir.file("other/diagmond.pid");
	SystemdBox box(dir, unit_path(dir, prefix, unit_pidfile));
	if (box.cannot_run_here())
		GTEST_SKIP() << "this machine cannot run systemd in namespaces of its own: " << box.why();
	ASSERT_TRUE(box.up()) << box.why();

	// The unit's agent would not be the one this key file names: hwlaunch
	// starts its own, outside the unit.
	ts::ProcessResult launch = box.run({prefix + "/kiv/bin/hwlaunch", "-x"}, {"DIAGMOND_PIDFILE=" + own_pidfile});
	ASSERT_EQ(launch.exit_code, 0) << launch.err;
	EXPECT_EQ(box.show("diagmond.service")["ActiveState"], "inactive");
	std::vector<pid_t> agents = box.processes_of(prefix + "/kiv/bin/diagmond");
	ASSERT_EQ(agents.size(), 1u);
	EXPECT_EQ(agent_test::read_pid(own_pidfile), inner_pid(agents[0]));
	EXPECT_TRUE(queues_on(own_pidfile));
	EXPECT_TRUE(no_queue_on(unit_pidfile));
	std::string cgroup = ts::read_file("/proc/" + std::to_string(agents[0]) + "/cgroup");
	EXPECT_EQ(cgroup.find("diagmond.service"), std::string::npos) << cgroup;

	ASSERT_EQ(kill(agents[0], SIGTERM), 0);
	EXPECT_TRUE(ts::wait_until([&] { return box.processes_of(prefix + "/kiv/bin/diagmond").empty(); }));
	EXPECT_TRUE(no_queue_on(own_pidfile));

	// An agent of the unit's key file started before the unit: hwlaunch
	// says it runs and leaves the unit alone, so systemd does not retry a
	// start that fails as long as that agent runs.
	ts::ProcessResult before = box.run({prefix + "/kiv/bin/diagmond"}, {"DIAGMOND_PIDFILE=" + unit_pidfile});
	ASSERT_EQ(before.exit_code, 0) << before.err;
	agents = box.processes_of(prefix + "/kiv/bin/diagmond");
	ASSERT_EQ(agents.size(), 1u);
	launch = box.run({prefix + "/kiv/bin/hwlaunch", "-x"}, {"DIAGMOND_PIDFILE=" + unit_pidfile});
	EXPECT_EQ(launch.exit_code, 1);
	EXPECT_NE(launch.err.find("an agent is already running (pid " + std::to_string(inner_pid(agents[0])) + ")"),
		  std::string::npos)
		<< launch.err;
	std::map<std::string, std::string> unit = box.show("diagmond.service");
	EXPECT_EQ(unit["ActiveState"], "inactive");
	EXPECT_EQ(unit["NRestarts"], "0");
	EXPECT_EQ(box.processes_of(prefix + "/kiv/bin/diagmond"), agents);
	ASSERT_EQ(kill(agents[0], SIGTERM), 0);
	EXPECT_TRUE(ts::wait_until([&] { return box.processes_of(prefix + "/kiv/bin/diagmond").empty(); }));
	EXPECT_TRUE(no_queue_on(unit_pidfile));

	ts::ProcessResult end = box.stop();
	EXPECT_TRUE(end.exited && end.exit_code == 0) << end.exit_code << " " << end.term_signal << end.err;
}

TEST(LiveSystemd, SystemctlStopDuringARunStopsTheTestAndLeavesNoProcessOfTheUnit)
{
	ts::TempDir dir;
	std::string prefix = dir.file("prefix");
	ASSERT_TRUE(install_suite(prefix));
	std::string sleeper = prefix + "/kiv/bin/sleeper";
	std::filesystem::copy_file(FIXTURE_DIR "/sleeper", sleeper);
	// The sleeper's grandchild ignores SIGTERM.
	std::string pids = dir.file("pids");
	dir.write("prefix/kiv/options/long.tvopt", "limit=60 sleeper 30 " + pids + "\n");
	std::string pidfile = dir.file("logs/diagmond.pid");
	SystemdBox box(dir, unit_path(dir, prefix, pidfile));
	if (box.cannot_run_here())
		GTEST_SKIP() << "this machine cannot run systemd in namespaces of its own: " << box.why();
	ASSERT_TRUE(box.up()) << box.why();
	const std::vector<std::string> env = {"DIAGMOND_PIDFILE=" + pidfile};
	ts::ProcessResult launch = box.run({prefix + "/kiv/bin/hwlaunch", "-x"}, env);
	ASSERT_EQ(launch.exit_code, 0) << launch.err;
	std::string kivcmd = prefix + "/kiv/bin/kivcmd";
	EXPECT_EQ(box.run({kivcmd, "load", "long.tvopt"}, env).out, "OK loaded 1 tests from long.tvopt\n");
	EXPECT_EQ(box.run({kivcmd, "start"}, env).out, "DONE started 1 tests\n");
	ASSERT_TRUE(ts::wait_until([&] { return agent_test::file_exists(pids); }));

	// The test and its grandchild run in the unit's cgroup.
	std::vector<pid_t> tests = box.processes_of(sleeper);
	ASSERT_EQ(tests.size(), 2u);
	for (pid_t pid : tests) {
		std::string cgroup = ts::read_file("/proc/" + std::to_string(pid) + "/cgroup");
		EXPECT_NE(cgroup.find("/system.slice/diagmond.service\n"), std::string::npos) << cgroup;
	}

	ts::ProcessResult stop = box.systemctl({"stop", "diagmond.service"});
	EXPECT_EQ(stop.exit_code, 0) << stop.err;
	std::map<std::string, std::string> unit = box.show("diagmond.service");
	EXPECT_EQ(unit["ActiveState"], "inactive");
	EXPECT_EQ(unit["Result"], "success");
	EXPECT_TRUE(box.processes_of().empty());
	EXPECT_TRUE(no_queue_on(pidfile));
	std::string log = ts::read_file(dir.file("logs/diagmond.log"));
	size_t stopping = log.find("stopping (signal SIGTERM)");
	size_t stopped = log.find("test sleeper stopped: the run was stopped");
	size_t ended = log.find("run ended: 1 tests run, 1 failed");
	EXPECT_TRUE(stopping != std::string::npos && stopping < stopped && stopped < ended && ended != std::string::npos)
		<< log;
	ts::ProcessResult end = box.stop();
	EXPECT_TRUE(end.exited && end.exit_code == 0) << end.exit_code << " " << end.term_signal << end.err;
}

}  // namespace
