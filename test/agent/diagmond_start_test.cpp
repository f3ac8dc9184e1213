// diagmond in the foreground on a temporary suite and key file, started and
// restarted: the order in which it makes its folder, queues and pid file, the
// options it takes, the queues and pid files that earlier agents left, and
// what an agent that died leaves behind.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "diagmond_helpers.h"
#include "report_queue.h"
#include "test_support.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

TEST(DiagmondStart, CreatesFolderAndQueuesBeforeThePidFile)
{
	Suite suite(kTestPrograms);
	ASSERT_FALSE(file_exists(suite.logdir));
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	// Seen at the pid file's first appearance.
	ASSERT_NE(agent.command_queue(), -1);
	ASSERT_NE(agent.report_queue(), -1);
	for (int id : {agent.command_queue(), agent.report_queue()}) {
		struct msqid_ds ds;
		ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
		EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
	}
	struct stat st;
	ASSERT_EQ(stat(suite.logdir.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u);
	// Line 1 the pid; then what the next agent needs when this one is killed.
	auto key_of = [&](int proj) {
		char hex[16];
		snprintf(hex, sizeof hex, "%x", (unsigned)ftok(suite.pidfile.c_str(), proj));
		return std::string(hex);
	};
	std::string boot = ts::read_file("/proc/sys/kernel/random/boot_id");
	EXPECT_EQ(ts::read_file(suite.pidfile),
		  std::to_string(agent.pid()) + "\nboot " + boot + "queue command " + key_of(85) + " " +
			  std::to_string(agent.command_queue()) + "\nqueue report " + key_of('A') + " " +
			  std::to_string(agent.report_queue()) + "\nqueue testmsg " + key_of('K') + " " +
			  std::to_string(queue_on(suite.pidfile, 'K')) + "\n");
	EXPECT_FALSE(file_exists(suite.pidfile + ".tmp"));
	EXPECT_TRUE(suite.log_has("agent started (pid " + std::to_string(agent.pid()) + ")"));

	ts::ProcessResult r = agent.stop();
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.err, "");
}

TEST(DiagmondStart, OnlyTheForegroundOptionIsAccepted)
{
	Suite suite(kTestPrograms);
	ts::ProgramOptions options;
	options.env = {suite.env()};
	const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-f", "extra"}, {"-fq"}};
	for (const auto &args : cases) {
		SCOPED_TRACE(args[0]);
		std::vector<std::string> argv = {suite.bin + "/diagmond"};
		argv.insert(argv.end(), args.begin(), args.end());
		ts::ProcessResult r = ts::run_program(argv, options);
		EXPECT_EQ(r.exit_code, 2);
		EXPECT_NE(r.err.find("usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n"),
			  std::string::npos)
			<< r.err;
		EXPECT_FALSE(file_exists(suite.logdir));
	}
	ts::ProcessResult help = ts::run_program({suite.bin + "/diagmond", "-h"}, options);
	EXPECT_EQ(help.exit_code, 0);
	EXPECT_EQ(help.out.rfind("usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n", 0), 0u);
}

TEST(DiagmondStart, NeverRemovesAQueueItDidNotRecordAndTakesNewKeysInstead)
{
	Suite suite(kTestPrograms);
	fs::create_directories(suite.logdir);
	// Queues under the keys of the temporary pid file that no agent
	// recorded: another program's, for all the agent knows.
	std::string tmp = suite.dir.write("logs/diagmond.pid.tmp", "1\n");
	key_t held_key = ftok(tmp.c_str(), 85);
	ts::OwnedQueue foreign_command(tmp, 85);
	ts::OwnedQueue foreign_report(tmp, 'A');
	foreign_command.send(2, "not the agent's");
	foreign_report.send(4, "Diagnostic.fx.foreign");

	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	EXPECT_NE(ftok(suite.pidfile.c_str(), 85), held_key);
	EXPECT_EQ(queue_messages(foreign_command.id()), 1);
	EXPECT_EQ(queue_messages(foreign_report.id()), 1);
	EXPECT_NE(agent.command_queue(), foreign_command.id());
	EXPECT_EQ(agent.command("status /").find("idle"), 0u);
	EXPECT_TRUE(suite.log_has("of the command queue is held by queue " + std::to_string(foreign_command.id()) +
				  ", not made by this agent: the pid file gets a new identity"))
		<< suite.log();
	EXPECT_EQ(suite.log().find("Diagnostic.fx.foreign"), std::string::npos);
}

TEST(DiagmondStart, AgentThatDiedLeavesNothingBehind)
{
	Suite suite(kTestPrograms);
	Agent killed(suite);
	ASSERT_TRUE(killed.started());
	int old_command = killed.command_queue();
	int old_report = killed.report_queue();
	killed.stop(SIGKILL);
	ASSERT_TRUE(file_exists(suite.pidfile));
	ASSERT_TRUE(queue_exists(old_command));

	// Its pid file names a dead process and its lock died with it.
	Agent next(suite);
	ASSERT_TRUE(next.started());
	EXPECT_FALSE(queue_exists(old_command));
	EXPECT_FALSE(queue_exists(old_report));
	EXPECT_EQ(read_pid(suite.pidfile), next.pid());
	EXPECT_NE(next.command("status /").find("idle"), std::string::npos);
}

TEST(DiagmondStart, AgentKilledDuringARunTakesItsTestAlongAndTheNextCleansUp)
{
	Suite suite(kTestPrograms);
	std::string pids = suite.dir.file("pids");
	suite.option_file("long.tvopt", "limit=300 sleeper 300 " + pids + "\n");
	Agent killed(suite);
	ASSERT_TRUE(killed.started());
	ASSERT_EQ(killed.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(killed.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return file_exists(pids); }));
	std::string status = killed.command("status /");
	std::string run_id = status.substr(status.find(", run ") + 6);
	run_id = run_id.substr(0, run_id.find(','));
	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(grandchild, 0);
	int old_queues[] = {killed.command_queue(), killed.report_queue(), queue_on(suite.pidfile, 'K')};
	std::string records = ts::read_file(suite.pidfile);
	EXPECT_NE(records.find("\nrun " + run_id + "\ngroup " + std::to_string(test_pid) + " "), std::string::npos)
		<< records;
	killed.stop(SIGKILL);

	// The test dies with the agent; what it left in its group waits for the
	// next agent.
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(test_pid); }));
	EXPECT_FALSE(process_gone(grandchild));
	for (int id : old_queues)
		EXPECT_TRUE(queue_exists(id)) << id;

	Agent next(suite);
	ASSERT_TRUE(next.started());
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(grandchild); })) << suite.log();
	for (int id : old_queues)
		EXPECT_FALSE(queue_exists(id)) << id;
	EXPECT_TRUE(suite.log_has("previous run " + run_id + " was cut off: agent pid ")) << suite.log();
	EXPECT_TRUE(suite.log_has("previous agent's command queue " + std::to_string(old_queues[0]) + " removed"));
	EXPECT_NE(next.command("status /").find("idle"), std::string::npos);
}

TEST(DiagmondStart, AgentKilledButNotYetReapedIsDown)
{
	Suite suite(kTestPrograms);
	Agent killed(suite);
	ASSERT_TRUE(killed.started());
	ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
	std::string stat = "/proc/" + std::to_string(killed.pid()) + "/stat";
	ASSERT_TRUE(ts::wait_until([&] {
		std::string text = ts::read_file(stat);
		return text.find(") Z ") != std::string::npos;
	}));
	Agent next(suite);
	EXPECT_TRUE(next.started());
	EXPECT_EQ(read_pid(suite.pidfile), next.pid());
	EXPECT_NE(next.command("status /").find("idle"), std::string::npos);
	killed.stop(SIGKILL);	// reaped only now
}

TEST(DiagmondStart, SecondAgentIsRefused)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ts::ProgramOptions options;
	options.env = {suite.env()};
	ts::ProcessResult second = ts::run_program({suite.bin + "/diagmond", "-f"}, options);
	EXPECT_EQ(second.exit_code, 1);
	EXPECT_EQ(second.err, "diagmond: an agent is already running (pid " + std::to_string(agent.pid()) + ")\n");
	// The first one goes on undisturbed.
	EXPECT_EQ(read_pid(suite.pidfile), agent.pid());
	EXPECT_NE(agent.command("status /").find("idle"), std::string::npos);
}

// A pid file naming a live process refuses the start only when that process
// is a diagmond; one naming a dead or other process is stale.
TEST(DiagmondStart, PidFileOfALiveDiagmondRefusesTheStart)
{
	struct Case {
		const char *what;
		bool diagmond_named;	// the pid file names a live process called diagmond
		bool live;
	};
	const Case cases[] = {
		{"live diagmond", true, true},
		{"live other process", false, true},
		{"dead process", false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Suite suite(kTestPrograms);
		fs::create_directories(suite.logdir);
		fs::create_directories(suite.dir.file("other"));
		std::string impostor = suite.dir.file("other/diagmond");
		fs::copy_file(built_program("sleeper"), c.diagmond_named ? impostor : impostor + "x");
		ts::BackgroundProcess holder({c.diagmond_named ? impostor : impostor + "x", "30"});
		pid_t named = holder.pid();
		if (!c.live) {
			holder.stop(SIGKILL);
			ASSERT_TRUE(process_gone(named));
		}
		ASSERT_TRUE(ts::wait_until([&] {
			return ts::read_file("/proc/" + std::to_string(named) + "/comm") ==
				       (c.diagmond_named ? "diagmond\n" : "diagmondx\n") ||
			       !c.live;
		}));
		suite.dir.write("logs/diagmond.pid", std::to_string(named) + "\n");

		ts::ProgramOptions options;
		options.env = {suite.env()};
		if (c.diagmond_named) {
			// ftok keeps only part of the file's inode number: a queue of
			// another test running at the same time may hold the key
			// already. The refused agent leaves it as it is.
			int held = queue_on(suite.pidfile, 85);
			ts::ProcessResult r = ts::run_program({suite.bin + "/diagmond", "-f"}, options);
			EXPECT_EQ(r.exit_code, 1);
			EXPECT_EQ(r.err, "diagmond: an agent is already running (pid " + std::to_string(named) + ")\n");
			EXPECT_EQ(queue_on(suite.pidfile, 85), held) << "the refused agent made a command queue";
			EXPECT_EQ(read_pid(suite.pidfile), named);
		} else {
			Agent agent(suite);
			EXPECT_TRUE(agent.started());
			EXPECT_EQ(read_pid(suite.pidfile), agent.pid());
		}
	}
}

}  // namespace
}  // namespace agent_test
