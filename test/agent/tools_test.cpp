// hwlaunch, scriptrun and kivcmd on a temporary suite and key file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "test_support.h"

namespace agent_test {
namespace {

// Runs hwlaunch, scriptrun and kivcmd as real processes from a temporary suite's bin folder and
// compares their exit status and output with fixed texts. The Suite is the shared state: its pid
// file, scripts and log tie a tool to the agent it talks to. Tests that need an agent either hold
// an Agent on the suite or let hwlaunch start one and hand its pid to DetachedAgent. A program not
// named to the Suite is absent from bin, which the test for a missing agent program relies on.
ts::ProcessResult run_in_suite(const Suite &suite, const std::vector<std::string> &argv)
{
	ts::ProgramOptions options;
	options.env = {suite.env()};
	options.timeout = 20s;
	std::vector<std::string> full = argv;
	// Only the path becomes absolute, so argv must hold at least the program's name.
	full[0] = suite.bin + "/" + argv[0];
	return ts::run_program(full, options);
}

// Field `n` (1-based, as proc(5) counts) of /proc/<pid>/stat.
long stat_field(pid_t pid, int n)
{
	// The program name in field 2 may itself contain spaces and parentheses, so counting starts
	// after the last ')'. Skipping ") " leaves field 3 as the first word: for n = 4 the loop reads
	// twice and ends on the parent's pid.
	std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	if (paren == std::string::npos)
		return -1;
	std::istringstream in(stat.substr(paren + 2));
	std::string field;
	for (int i = 3; i <= n; i++)
		in >> field;
	return atol(field.c_str());
}

// Stops, by its pid, an agent that no test process owns.
struct DetachedAgent {
	// Stays 0 until an agent's pid is known; the destructor then signals nothing, since kill()
	// with 0 would hit the test's own process group.
	pid_t pid = 0;
	~DetachedAgent()
	{
		if (pid > 0 && !process_gone(pid)) {
			kill(pid, SIGTERM);
			// The agent is not our child, so waitpid() cannot be used; its end is polled for, and
			// SIGKILL follows only after 15 s.
			if (!ts::wait_until([&] { return process_gone(pid); }, 15s))
				kill(pid, SIGKILL);
		}
	}
};

TEST(Hwlaunch, UsageErrors)
{
	Suite suite({"hwlaunch"});
	const std::vector<std::vector<std::string>> cases = {
		{"hwlaunch"}, {"hwlaunch", "-y"}, {"hwlaunch", "-x", "more"}, {"hwlaunch", "x"}};
	for (const auto &argv : cases) {
		SCOPED_TRACE(argv.size());
		ts::ProcessResult r = run_in_suite(suite, argv);
		EXPECT_EQ(r.exit_code, 2);
		EXPECT_EQ(r.err.rfind("usage: hwlaunch -x\n", 0), 0u) << r.err;
		EXPECT_FALSE(file_exists(suite.pidfile));
	}
}

TEST(Hwlaunch, StartsTheAgentDetached)
{
	Suite suite({"hwlaunch", "diagmond"});
	// Declared after the suite and so destroyed before it: the agent is stopped while its folder
	// still exists, even when an ASSERT leaves the test early.
	DetachedAgent agent;
	ts::ProcessResult r = run_in_suite(suite, {"hwlaunch", "-x"});
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// Ready when hwlaunch returns: pid file and queues are there.
	ASSERT_TRUE(file_exists(suite.pidfile));
	agent.pid = read_pid(suite.pidfile);
	ASSERT_GT(agent.pid, 0);
	EXPECT_NE(queue_on(suite.pidfile, 85), -1);
	EXPECT_NE(queue_on(suite.pidfile, 'A'), -1);
	EXPECT_EQ(ts::read_file("/proc/" + std::to_string(agent.pid) + "/comm"), "diagmond\n");
	// A session of its own, not a child of ours.
	EXPECT_EQ(stat_field(agent.pid, 6), (long)agent.pid);
	EXPECT_NE(stat_field(agent.pid, 4), (long)getpid());

	// A second start must fail and name the first agent's pid. Both the agent's own message and
	// hwlaunch's are looked for in the one error text.
	ts::ProcessResult again = run_in_suite(suite, {"hwlaunch", "-x"});
	EXPECT_EQ(again.exit_code, 1);
	EXPECT_NE(again.err.find("diagmond: an agent is already running (pid " + std::to_string(agent.pid) + ")"),
		  std::string::npos)
		<< again.err;
	EXPECT_NE(again.err.find("hwlaunch: the agent did not start"), std::string::npos) << again.err;

	ASSERT_EQ(kill(agent.pid, SIGTERM), 0);
	// The pid file and the log are looked at only once the process is gone, so its shutdown work
	// cannot race with the checks.
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(agent.pid); }, 15s));
	EXPECT_FALSE(file_exists(suite.pidfile));
	EXPECT_TRUE(suite.log_has("agent stopped"));
}

TEST(Hwlaunch, MissingAgentProgramIsAClearError)
{
	Suite suite({"hwlaunch"});
	ts::ProcessResult r = run_in_suite(suite, {"hwlaunch", "-x"});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "hwlaunch: cannot start the agent: stat " + suite.bin + "/diagmond: No such file or directory\n");
}

TEST(Scriptrun, BadNamesAndAMissingAgentAreRefused)
{
	Suite suite({"scriptrun", "diagmond", "reporter"});
	suite.script("two", "reporter 0\n");
	suite.script("broken", "reporter 0\nlimit=99999 reporter 0\n");
	struct Case {
		std::string name;
		int status;
		std::string err;
	};
	// No agent runs yet, but the bad names still get their own errors, so the name is checked
	// before the agent is looked for. "two" is a good script and fails only for want of the agent.
	const Case without_agent[] = {
		{"", 2, "scriptrun: empty script name refused\n"},
		{"sub/two", 2, "scriptrun: script name with '/' refused: sub/two\n"},
		{"../scripts/broken", 2, "scriptrun: script name with '/' refused: ../scripts/broken\n"},
		{".hidden", 2, "scriptrun: script name starting with '.' refused: .hidden\n"},
		{"two", 2, "scriptrun: the agent is not running (pid file " + suite.pidfile + "): scripts run in its kernel\n"},
	};
	for (const Case &c : without_agent) {
		SCOPED_TRACE(c.name);
		ts::ProcessResult r = run_in_suite(suite, {"scriptrun", c.name});
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}
	ts::ProcessResult none = run_in_suite(suite, {"scriptrun"});
	EXPECT_EQ(none.exit_code, 2);
	EXPECT_EQ(none.err.rfind("usage: scriptrun NAME [RUNID]\n", 0), 0u);

	// The kernel loads the script and says what is wrong with it.
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	const Case with_agent[] = {
		{"missing", 1, "scriptrun: script missing: ERROR cannot open " + suite.bin + "/../scripts/missing: No such file or directory\n"},
		{"broken", 1, "scriptrun: script broken: ERROR " + suite.bin + "/../scripts/broken line 2: bad time limit (1 to 86400 seconds)\n"},
		{"two", 2, "scriptrun: not a run id: ../x\n"},
	};
	for (const Case &c : with_agent) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> argv = {"scriptrun", c.name};
		// Status 2 also selects the case that gets a second argument: "two" exists, so only the
		// run id can be refused.
		if (c.status == 2)
			argv.push_back("../x");
		ts::ProcessResult r = run_in_suite(suite, argv);
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}
	// None of the refused calls may have left a run behind in the agent.
	EXPECT_EQ(agent.command("status /"), "idle: no run yet");
}

TEST(Scriptrun, RunsTheScriptInTheKernelAndFollowsIt)
{
	Suite suite({"scriptrun", "diagmond", "reporter", "selfkill"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	struct Case {
		std::string name, script, out;
		int status;
	};
	// Each expected output stops just before the run id, which is known only after the run. The
	// comment line in "pass" is no test, so three lines give 2 tests. In "fail" a nonzero exit and
	// a signal both count as failed, and the third test still runs.
	const Case cases[] = {
		{"pass", "reporter 0\n# second\nlimit=5 reporter 0 0 x\n",
		 "scriptrun: reporter ended (exit status 0)\nscriptrun: reporter ended (exit status 0)\n"
		 "scriptrun: run ended: 2 tests run, 0 failed, 0 errors reported, run ",
		 0},
		{"fail", "reporter 5\nselfkill 15\nreporter 0\n",
		 "scriptrun: reporter ended (exit status 5)\n"
		 "scriptrun: selfkill stopped: killed by signal 15 (SIGTERM)\n"
		 "scriptrun: reporter ended (exit status 0)\n"
		 "scriptrun: run ended: 3 tests run, 2 failed, 0 errors reported, run ",
		 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		suite.script(c.name, c.script);
		ts::ProcessResult r = run_in_suite(suite, {"scriptrun", c.name});
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.err, "");
		// The run is the kernel's: its id names it in the log and in "status /".
		std::string status = agent.command("status /");
		// The separator ", run " is 6 characters long, so this takes what follows its last
		// occurrence: the id.
		std::string id = status.substr(status.rfind(", run ") + 6);
		EXPECT_EQ(r.out, c.out + id + "\n");
		EXPECT_TRUE(suite.log_has("run started: " + std::to_string(c.status == 0 ? 2 : 3) + " tests, run " + id))
			<< suite.log();
		// The tests' own output goes to the log.
		EXPECT_NE(suite.log().find("reporter: args=-s 0 cwd=" + suite.bin), std::string::npos);
	}
}

TEST(Kivcmd, PrintsTheAgentsReply)
{
	Suite suite({"diagmond", "kivcmd"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	struct Case {
		std::vector<std::string> argv;
		std::string out;
		int status;
	};
	// The cases share one agent and run in this order. A reply starting with ERROR gives exit
	// status 1, but is still printed on standard output.
	const Case cases[] = {
		{{"kivcmd", "status", "/"}, "idle: no run yet\n", 0},
		{{"kivcmd", "reset"}, "OK run cleared\n", 0},
		{{"kivcmd", "frob", "a", "b"}, "ERROR unknown command: frob a b\n", 1},
		{{"kivcmd", "start"}, "ERROR nothing loaded\n", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.argv[1]);
		ts::ProcessResult r = run_in_suite(suite, c.argv);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.err, "");
	}
	// 1031 characters fit in a request; one more does not.
	ts::ProcessResult fits = run_in_suite(suite, {"kivcmd", "x" + std::string(1030, 'y')});
	// Status 1 with the whole text echoed shows that the request reached the agent uncut.
	EXPECT_EQ(fits.exit_code, 1);
	EXPECT_EQ(fits.out, "ERROR unknown command: x" + std::string(1030, 'y') + "\n");
	// Neither word alone passes the limit; the length that counts is that of the words joined into
	// one command.
	ts::ProcessResult too_long = run_in_suite(suite, {"kivcmd", "x" + std::string(1000, 'y'), std::string(31, 'z')});
	EXPECT_EQ(too_long.exit_code, 2);
	EXPECT_EQ(too_long.err, "kivcmd: command too long (more than 1031 characters)\n");
	// The refused command never entered the queue, and no earlier request was left in it.
	EXPECT_EQ(queue_messages(agent.command_queue()), 0);
}

TEST(Kivcmd, AgentDownIsAClearError)
{
	Suite suite({"kivcmd"});
	std::string down = "kivcmd: the agent is not running (pid file " + suite.pidfile + ")\n";
	ts::ProcessResult missing = run_in_suite(suite, {"kivcmd", "status", "/"});
	EXPECT_EQ(missing.exit_code, 1);
	EXPECT_EQ(missing.err, down);
	EXPECT_EQ(missing.out, "");

	// A pid file left by an agent that is gone.
	ts::ProcessResult dead_child = ts::run_program({"/bin/true"});
	suite.dir.write("logs/diagmond.pid", std::to_string(dead_child.pid) + "\n");
	// The system may give a freed pid to a new process, so the test first makes sure that this one
	// is unused.
	ASSERT_TRUE(process_gone(dead_child.pid));
	ts::ProcessResult stale = run_in_suite(suite, {"kivcmd", "status", "/"});
	EXPECT_EQ(stale.exit_code, 1);
	EXPECT_EQ(stale.err, down);
}

TEST(Kivcmd, AUserWhoIsNotRootIsToldSoWhileTheAgentRuns)
{
	if (!ts::can_drop_privileges())
		GTEST_SKIP() << "needs root to run a command as another user";
	Suite suite({"diagmond", "kivcmd"});
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// The other user must be able to enter the suite's folder, or kivcmd could not even be
	// executed.
	ASSERT_EQ(chmod(suite.dir.path().c_str(), 0755), 0);
	ts::ProgramOptions o;
	o.env = {suite.env()};
	// Called directly because run_in_suite would look for setpriv in the suite's bin folder.
	// Clearing the groups keeps root's supplementary groups from granting access.
	ts::ProcessResult r = ts::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
					       suite.bin + "/kivcmd", "status", "/"},
					      o);
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "kivcmd: kernel commands need root: uid 65534 may not check or reach the agent (pid file " +
				 suite.pidfile + ")\n");
	EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace agent_test
