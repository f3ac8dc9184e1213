// Whole launches against the real agent: started through hwlaunch when it is
// down, the kernel loads, resets and starts the run, the test program reports
// to the agent, and the launcher ends at once with its status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

class Launch : public ::testing::Test {
protected:
	ts::SuiteCopy suite{{"tolvar", "hwlaunch", "diagmond", "kivcmd", "scriptrun"}};
	ts::TempDir agent_dir;
	std::string pidfile = agent_dir.file("logs/diagmond.pid");
	std::string log = agent_dir.file("logs/diagmond.log");

	void SetUp() override
	{
		suite.add_program(LIFECYCLE_PROGRAM, "mytest");
		suite.add_catalogue("mytest", "$set 1\n1 my text\n");
		write_option_file("e2e.tvopt", "# a short run\nlimit=20 mytest -v\n");
	}

	void TearDown() override { stop_agent(); }

	void write_option_file(const std::string &name, const std::string &content)
	{
		suite.add_option_file(name, content);
	}

	// Runs the launcher; an agent it starts inherits its environment, and
	// the tests of that agent do too.
	ts::ProcessResult tolvar(const std::vector<std::string> &args, const std::string &cwd = "",
				 const std::string &extra_env = "")
	{
		std::vector<std::string> argv = {suite.program("tolvar")};
		argv.insert(argv.end(), args.begin(), args.end());
		ts::ProgramOptions o;
		o.env = {"DIAGMOND_PIDFILE=" + pidfile};
		if (!extra_env.empty())
			o.env.push_back(extra_env);
		o.cwd = cwd.empty() ? suite.bin() : cwd;
		o.timeout = 40s;
		return ts::run_program(argv, o);
	}

	pid_t agent_pid() { return (pid_t)atoi(ts::read_file(pidfile).c_str()); }

	ts::ProcessResult kivcmd(const std::vector<std::string> &args, const std::string &extra_env = "")
	{
		std::vector<std::string> argv = {suite.program("kivcmd")};
		argv.insert(argv.end(), args.begin(), args.end());
		ts::ProgramOptions o;
		o.env = {"DIAGMOND_PIDFILE=" + pidfile};
		if (!extra_env.empty())
			o.env.push_back(extra_env);
		o.timeout = 40s;
		return ts::run_program(argv, o);
	}

	// The kernel's status reply, without its line end.
	std::string status()
	{
		std::string out = kivcmd({"status", "/"}).out;
		return out.empty() ? out : out.substr(0, out.size() - 1);
	}

	// The id of the run that goes, from the status reply; "" when none goes.
	std::string running_run()
	{
		std::smatch m;
		std::string s = status();
		return std::regex_search(s, m, std::regex("^running: .*, run ([^,]+), from ")) ? m[1].str() : "";
	}

	// Starts the agent with a run whose tests wait until stopped, and stops
	// that run: later runs of this agent's tests wait too.
	void start_waiting_agent()
	{
		ts::ProcessResult first = tolvar({"-o", "e2e.tvopt"}, "", "LIFECYCLE_MODE=wait");
		ASSERT_EQ(first.exit_code, 0) << first.err;
		std::string id;
		ASSERT_TRUE(ts::wait_until([&] { return !(id = running_run()).empty(); })) << status();
		ASSERT_EQ(kivcmd({"stop"}).out, "DONE stopped " + id + "\n");
	}

	bool run_ended() { return ts::read_file(log).find(" run ended: ") != std::string::npos; }

	// Stops the agent, and removes the test message queue on its pid file
	// if the agent left it. The queue is found while the file still exists:
	// once the agent has removed it, the file's inode, and so its key, may
	// already belong to another test's new file and that test's queue.
	void stop_agent()
	{
		pid_t pid = agent_pid();
		if (pid <= 0)
			return;
		key_t messages = ftok(pidfile.c_str(), 'K');
		int queue = messages == (key_t)-1 ? -1 : msgget(messages, 0);
		kill(pid, SIGTERM);
		EXPECT_TRUE(ts::wait_until([pid] { return kill(pid, 0) != 0; }, 10s)) << "agent " << pid << " still runs";
		struct msqid_ds ds;
		if (queue >= 0 && msgctl(queue, IPC_STAT, &ds) == 0 && ds.msg_perm.__key == messages)
			msgctl(queue, IPC_RMID, nullptr);
	}
};

TEST_F(Launch, WithTheAgentDownStartsItLoadsResetsStartsAndEndsWith0)
{
	ts::ProcessResult r = tolvar({"-o", "e2e.tvopt", ts::current_year()});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "tolvar: diagmond started successfully\n");
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n");

	ASSERT_TRUE(ts::wait_until([&] { return run_ended(); }, 20s)) << ts::read_file(log);
	std::string text = ts::read_file(log);
	// The launcher's INFO 2000 from its catalogue, then the test's own reports.
	EXPECT_TRUE(std::regex_search(
		text, std::regex(R"(\nDiagnostic\.tolvar\.2000 [0-9/]+ [0-9:]+ tolvar e2e INFO: Launching the test run\.\n)")))
		<< text;
	EXPECT_NE(text.find(" mytest unknown_device VERBOSE: \"Started.\"||\"Started.\"\n"), std::string::npos) << text;
	EXPECT_NE(text.find(" mytest unknown_device VERBOSE: Stopped successfully.||Stopped successfully.\n"),
		  std::string::npos)
		<< text;
	// The run's id ends its lines and names its results stream beside the log.
	std::smatch run;
	ASSERT_TRUE(std::regex_search(
		text, run, std::regex(R"( run ended: 1 tests run, 0 failed, 0 errors reported, run ([0-9]{8}T[0-9.]+Z-[0-9]+)\n)")))
		<< text;
	EXPECT_NE(text.find(" run started: 1 tests, run " + run[1].str() + "\n"), std::string::npos) << text;
	EXPECT_TRUE(ts::read_file(agent_dir.file("logs/results/" + run[1].str() + ".jsonl")).find("\"testRunEnd\"") !=
		    std::string::npos);

	// The agent stays up: the next launch finds it and starts nothing.
	ts::ProcessResult again = tolvar({"-o", "e2e.tvopt"});
	EXPECT_EQ(again.exit_code, 0) << again.err;
	EXPECT_EQ(again.out, "");
	EXPECT_EQ(again.err, "");
}

TEST_F(Launch, ABadCommandLineWithTheAgentDownIsRefusedOnStandardErrorAndStartsNothing)
{
	const struct {
		std::vector<std::string> args;
		std::string reason;
	} cases[] = {
		{{"-x", "e2e.tvopt"}, "unknown option -x"},
		{{"--frob", "e2e.tvopt"}, "unknown option --frob"},
		{{"-v", "e2e.tvopt"}, "e2e.tvopt is not an option"},
		{{"-o", "", ts::current_year()}, "-o needs a non-empty option file name"},
		{{"-v", "-p"}, "option -p needs a value"},
		// The numbers' ranges, as the library has them.
		{{"-vp0", "-oe2e.tvopt"}, "Invalid value \"0\" for -p (1 to 2147483647)"},
		{{"-p2147483648", "-oe2e.tvopt"}, "Invalid value \"2147483648\" for -p (1 to 2147483647)"},
		{{"-i-1", "-oe2e.tvopt"}, "Invalid value \"-1\" for -i (1 to 2147483647)"},
		{{"-p 3", "-oe2e.tvopt"}, "Invalid value \" 3\" for -p (1 to 2147483647)"},
		{{"-w2", "-oe2e.tvopt"}, "Invalid value \"2\" for -w (0 to 1)"},
		{{"-i2", "-w3"}, "Invalid value \"3\" for -w (0 to 2)"},
		{{"-w3", "-i2"}, "Invalid value \"3\" for -w (0 to 2)"},
	};
	for (const auto &c : cases) {
		ts::ProcessResult r = tolvar(c.args);
		ASSERT_TRUE(r.exited) << c.reason;
		EXPECT_EQ(r.exit_code, 96) << c.reason;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "tolvar: Invalid command argument: " + c.reason +
					 "\nUsage: tolvar -o OPTION_FILE [YEAR]   (tolvar --help for more)\n");
		struct stat st;
		EXPECT_EQ(stat(pidfile.c_str(), &st), -1) << "an agent was started for " << c.reason;
		EXPECT_EQ(stat(log.c_str(), &st), -1);
	}
	// Numbers at the ends of their ranges pass: the agent is started and
	// asked to load what stands at position 2 (here "-oe2e.tvopt", which it
	// does not find).
	ts::ProcessResult in_range = tolvar({"-vi2147483647", "-oe2e.tvopt"});
	EXPECT_EQ(in_range.exit_code, 255) << in_range.err;
	EXPECT_NE(in_range.err.find("\nUnable to load option file into kivk\n"), std::string::npos) << in_range.err;
	struct stat st;
	EXPECT_EQ(stat(pidfile.c_str(), &st), 0);
}

TEST_F(Launch, KernelBusyWithARunRefusesTheNextLaunch)
{
	// The agent started here passes the setting on: its tests wait.
	ts::ProcessResult first = tolvar({"-o", "e2e.tvopt"}, "", "LIFECYCLE_MODE=wait");
	ASSERT_EQ(first.exit_code, 0) << first.err;
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("test mytest started") != std::string::npos; }));
	ts::ProcessResult second = tolvar({"-o", "e2e.tvopt"});
	EXPECT_EQ(second.exit_code, 255);
	std::string id = running_run();
	ASSERT_NE(id, "") << status();
	EXPECT_EQ(second.err, "kivk not idle\ntolvar: run " + id + " (e2e.tvopt, test 1 of 1) is going\n");
	// The refused launch's ERROR report does not count against the run.
	ASSERT_EQ(kivcmd({"stop"}).out, "DONE stopped " + id + "\n");
	std::string text = ts::read_file(log);
	EXPECT_NE(text.find("Diagnostic.tolvar.6000 "), std::string::npos) << text;
	EXPECT_NE(text.find(" run " + id + " stopped by request\n"), std::string::npos) << text;
	EXPECT_NE(text.find(" run ended: 1 tests run, 1 failed, 0 errors reported, run " + id + "\n"), std::string::npos)
		<< text;
	ts::ProcessResult none = kivcmd({"stop"});
	EXPECT_EQ(none.out, "ERROR no run is going\n");
	EXPECT_EQ(none.exit_code, 1);
}

// The launch after an agent was killed during a run starts the next agent
// beside the killed one's pid file, which records what it left: the next
// agent removes those queues and ends that run as cut off.
TEST_F(Launch, LaunchAfterAKilledAgentHasTheNextCleanUpWhatTheKilledLeft)
{
	ts::ProcessResult first = tolvar({"-o", "e2e.tvopt"}, "", "LIFECYCLE_MODE=wait");
	ASSERT_EQ(first.exit_code, 0) << first.err;
	std::string id;
	ASSERT_TRUE(ts::wait_until([&] { return !(id = running_run()).empty(); })) << status();
	pid_t killed = agent_pid();
	int old_command = msgget(ftok(pidfile.c_str(), 'U'), 0);
	int old_report = msgget(ftok(pidfile.c_str(), 'A'), 0);
	ASSERT_GE(old_command, 0);
	ASSERT_GE(old_report, 0);
	ASSERT_EQ(kill(killed, SIGKILL), 0);
	ASSERT_TRUE(ts::wait_until([&] {
		std::string stat = ts::read_file("/proc/" + std::to_string(killed) + "/stat");
		return stat.empty() || stat.find(") Z ") != std::string::npos;
	}));

	ts::ProcessResult next = tolvar({"-o", "e2e.tvopt"});
	EXPECT_EQ(next.exit_code, 0) << next.err;
	EXPECT_EQ(next.out, "tolvar: diagmond started successfully\n");
	EXPECT_EQ(next.err.rfind("tolvar: diagmond might be not running: diagmond.pid held pid " + std::to_string(killed), 0),
		  0u)
		<< next.err;
	EXPECT_NE(agent_pid(), killed);
	std::string text = ts::read_file(log);
	EXPECT_NE(text.find("previous run " + id + " was cut off: agent pid " + std::to_string(killed)), std::string::npos)
		<< text;
	EXPECT_NE(text.find("previous agent's command queue " + std::to_string(old_command) + " removed"),
		  std::string::npos)
		<< text;
	struct msqid_ds ds;
	EXPECT_EQ(msgctl(old_command, IPC_STAT, &ds), -1);
	EXPECT_EQ(msgctl(old_report, IPC_STAT, &ds), -1);
	ASSERT_TRUE(ts::wait_until([&] { return running_run().empty(); }, 20s)) << status();
}

// A test that the agent stops, at its time limit or on a stop, gets an
// interrupt first: a program of the library undoes what it changed
// (clean_up) before it ends.
TEST_F(Launch, AStoppedTestOfTheLibraryRunsItsCleanUp)
{
	write_option_file("short.tvopt", "limit=1 mytest\n");
	ASSERT_EQ(tolvar({"-o", "short.tvopt"}, "", "LIFECYCLE_MODE=wait").exit_code, 0);
	ASSERT_TRUE(ts::wait_until([&] { return run_ended(); }, 20s)) << ts::read_file(log);
	std::string text = ts::read_file(log);
	EXPECT_NE(text.find("  > hook clean_up\n"), std::string::npos) << text;
	EXPECT_NE(text.find("stopped: time limit of 1 s reached"), std::string::npos) << text;

	// The run goes from "start" on, before its test has even been started:
	// the stop waits until the test says it is ready, its handlers set up
	// (an interrupt before that ends a program without its clean_up).
	size_t launched = ts::read_file(log).size();
	ASSERT_EQ(tolvar({"-o", "e2e.tvopt"}, "", "LIFECYCLE_MODE=wait").exit_code, 0);
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("  > ready\n", launched) != std::string::npos; },
				   20s))
		<< ts::read_file(log);
	std::string id = running_run();
	ASSERT_NE(id, "") << status();
	size_t before = ts::read_file(log).size();
	ASSERT_EQ(kivcmd({"stop"}).out, "DONE stopped " + id + "\n");
	EXPECT_NE(ts::read_file(log).find("  > hook clean_up\n", before), std::string::npos) << ts::read_file(log);
}

TEST_F(Launch, NamesHoldingIdleNeverMakeABusyKernelLookIdle)
{
	suite.add_program(LIFECYCLE_PROGRAM, "idler");
	write_option_file("idle.tvopt", "limit=20 idler\n");
	ts::ProcessResult first = tolvar({"-o", "idle.tvopt"}, "", "LIFECYCLE_MODE=wait");
	ASSERT_EQ(first.exit_code, 0) << first.err;
	std::string id;
	ASSERT_TRUE(ts::wait_until([&] { return !(id = running_run()).empty(); })) << status();
	EXPECT_EQ(status().find("idle"), std::string::npos) << status();
	ts::ProcessResult second = tolvar({"-o", "e2e.tvopt"});
	EXPECT_EQ(second.exit_code, 255);
	EXPECT_EQ(second.err, "kivk not idle\ntolvar: run " + id + " (idle.tvopt, test 1 of 1) is going\n");
	EXPECT_EQ(running_run(), id);
}

TEST_F(Launch, StoppedAgentEndsTheLaunchAtTheTimeoutAndItsLateReplyIsNeverTaken)
{
	ASSERT_EQ(tolvar({"-o", "e2e.tvopt"}).exit_code, 0);
	ASSERT_TRUE(ts::wait_until([&] { return run_ended(); }, 20s)) << ts::read_file(log);
	pid_t agent = agent_pid();
	ASSERT_EQ(kill(agent, SIGSTOP), 0);
	ts::ProcessResult stalled = tolvar({"-o", "e2e.tvopt"}, "", "KIV_REPLY_TIMEOUT_S=1");
	ts::ProcessResult asked = kivcmd({"reset"}, "KIV_REPLY_TIMEOUT_S=1");
	ASSERT_EQ(kill(agent, SIGCONT), 0);
	EXPECT_EQ(stalled.exit_code, 255);
	EXPECT_EQ(stalled.err, "kiv_cmd: no reply to \"status /\" within 1 s\nUnable to get kivk status\nkivk status unknown\n");
	EXPECT_EQ(asked.exit_code, 1);
	EXPECT_EQ(asked.err, "kiv_cmd: no reply to \"reset\" within 1 s\n");

	// The agent now answers both abandoned requests; every later command
	// still gets its own reply, and nothing is left on the queue.
	std::string text = ts::read_file(log);
	ts::ProcessResult again = tolvar({"-o", "e2e.tvopt"});
	EXPECT_EQ(again.exit_code, 0) << again.err;
	EXPECT_EQ(again.err, "");
	EXPECT_EQ(kivcmd({"frob"}).out, "ERROR unknown command: frob\n");
	int queue = msgget(ftok(pidfile.c_str(), 85), 0);
	struct msqid_ds ds;
	ASSERT_EQ(msgctl(queue, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.msg_qnum, 0u);
}

TEST_F(Launch, SessionHeldForTheWholeWaitEndsTheLaunchNamingItsHolder)
{
	ASSERT_EQ(tolvar({"-o", "e2e.tvopt"}).exit_code, 0);
	pid_t agent = agent_pid();
	// A kivcmd waiting on a stopped agent holds the session.
	ASSERT_EQ(kill(agent, SIGSTOP), 0);
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + pidfile, "KIV_REPLY_TIMEOUT_S=20"};
	ts::BackgroundProcess holder({suite.program("kivcmd"), "status", "/"}, o);
	std::string session = agent_dir.file("logs/diagmond.session");
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(session) == std::to_string(holder.pid()) + "\n"; }));

	o.env = {"DIAGMOND_PIDFILE=" + pidfile, "KIV_REPLY_TIMEOUT_S=2"};
	o.cwd = suite.bin();
	ts::BackgroundProcess waiting({suite.program("tolvar"), "-o", "e2e.tvopt"}, o);
	// Stops from the terminal are ignored while it waits for the session.
	ASSERT_TRUE(ts::wait_until([&] {
		std::string st = ts::read_file("/proc/" + std::to_string(waiting.pid()) + "/status");
		return st.find("\nSigIgn:\t") != std::string::npos &&
		       (std::stoull(st.substr(st.find("\nSigIgn:\t") + 9), nullptr, 16) & (1ull << (SIGTSTP - 1))) != 0;
	}));
	for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
		ASSERT_EQ(kill(waiting.pid(), sig), 0);
	ts::ProcessResult r = waiting.wait(20s);
	ASSERT_EQ(kill(agent, SIGCONT), 0);
	EXPECT_EQ(holder.wait(20s).exit_code, 0);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_TRUE(std::regex_match(r.err, std::regex("tolvar: kernel session held by pid " + std::to_string(holder.pid()) +
							 " for [0-9]+ s\nUnable to login to kivk\n")))
		<< r.err;
}

TEST_F(Launch, RacedLaunchesEachStartExactlyTheFileOfTheOneThatEndsWith0)
{
	start_waiting_agent();
	write_option_file("a.tvopt", "limit=60 mytest -v\n");
	write_option_file("b.tvopt", "limit=60 mytest\n");
	for (int round = 0; round < 50; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::unique_ptr<ts::BackgroundProcess>> pair;
		for (const char *file : {"a.tvopt", "b.tvopt"}) {
			ts::ProgramOptions o;
			o.env = {"DIAGMOND_PIDFILE=" + pidfile};
			o.cwd = suite.bin();
			pair.push_back(std::make_unique<ts::BackgroundProcess>(
				std::vector<std::string>{suite.program("tolvar"), "-o", file}, o));
		}
		ts::ProcessResult a = pair[0]->wait(40s), b = pair[1]->wait(40s);
		ASSERT_NE(a.exit_code == 0, b.exit_code == 0) << a.err << "|" << b.err;
		const ts::ProcessResult &won = a.exit_code == 0 ? a : b, &lost = a.exit_code == 0 ? b : a;
		std::string file = a.exit_code == 0 ? "a.tvopt" : "b.tvopt";
		std::string s = status();
		std::string id = running_run();
		ASSERT_NE(id, "") << s;
		EXPECT_NE(s.find(", from " + file), std::string::npos) << s;
		EXPECT_EQ(won.err, "");
		EXPECT_EQ(lost.exit_code, 255);
		EXPECT_EQ(lost.err, "kivk not idle\ntolvar: run " + id + " (" + file + ", test 1 of 1) is going\n");
		ASSERT_EQ(kivcmd({"stop"}).out, "DONE stopped " + id + "\n");
	}
}

TEST_F(Launch, StartFolderWithShellCharactersStartsTheAgentAndRunsNothingElse)
{
	ts::TempDir base;
	std::string odd = base.file("it's $(touch pwned); `touch pwned2` x");
	ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
	ASSERT_EQ(symlink(suite.program("hwlaunch").c_str(), (odd + "/hwlaunch").c_str()), 0);
	ts::ProcessResult r = tolvar({"-o", "e2e.tvopt"}, odd);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "tolvar: diagmond started successfully\n");
	EXPECT_GT(agent_pid(), 0);
	for (const char *marker : {"pwned", "pwned2"}) {
		EXPECT_NE(access((odd + "/" + marker).c_str(), F_OK), 0) << marker;
		EXPECT_NE(access(base.file(marker).c_str(), F_OK), 0) << marker;
		EXPECT_NE(access((suite.bin() + "/" + marker).c_str(), F_OK), 0) << marker;
	}
}

TEST_F(Launch, ScriptModeRunsTheScriptThroughScriptrun)
{
	suite.add_suite_script("twice", "limit=20 mytest\nlimit=20 mytest -v\n");
	ts::ProcessResult r = tolvar({"-o", "run.tv_twice"});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 0) << r.err;
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("Stopped successfully.") != std::string::npos; },
				   20s))
		<< ts::read_file(log);
	std::string text = ts::read_file(log);
	EXPECT_NE(text.find("Diagnostic.tolvar.2000 "), std::string::npos) << text;
	EXPECT_NE(r.out.find("scriptrun: mytest ended (exit status 0)\n"), std::string::npos) << r.out;
	// The script ran in the kernel: logged and summed up as a run.
	std::smatch m;
	ASSERT_TRUE(std::regex_search(text, m, std::regex(" run started: 2 tests, run ([^\n]+)\n"))) << text;
	std::string id = m[1].str();
	EXPECT_NE(text.find(" loaded twice (2 tests)\n"), std::string::npos) << text;
	ASSERT_TRUE(ts::wait_until([&] { return run_ended(); }));
	EXPECT_NE(ts::read_file(log).find(" run ended: 2 tests run, 0 failed, 0 errors reported, run " + id + "\n"),
		  std::string::npos);
	EXPECT_NE(r.out.find("scriptrun: run ended: 2 tests run, 0 failed, 0 errors reported, run " + id + "\n"),
		  std::string::npos)
		<< r.out;
}

}  // namespace
