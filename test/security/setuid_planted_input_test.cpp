// Attacks through what the caller plants or names: programs, message files
// and settings beside or instead of the suite's, argv[0], the time zone, and
// names that carry line breaks or control bytes. The set-user-id suite they
// run against is the fixture's (setuid_fixture.h).
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuid_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace setuid_test {
namespace {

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
}  // namespace setuid_test
