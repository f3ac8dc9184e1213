// diagmond in the foreground on a temporary suite and key file, under faults
// made for real while it runs: its report queue or pid file removed, its
// command queue filled, replies nobody will take, a full file system under
// its log.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "control_cmd.h"
#include "diagmond_helpers.h"
#include "request_id.h"
#include "test_support.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

// Faults made for real while the agent runs: it heals, or stops with 1 so
// that the next launch starts a working agent, and says so in its log.
TEST(DiagmondFaults, ReportQueueRemovedIsMadeAgainAndReportsStillArrive)
{
	Suite suite(kTestPrograms);
	suite.option_file("one.tvopt", "reporter 0 4 Diagnostic.reporter.1 12/23/26 10:00:00 reporter dev INFO: after\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	int lost = agent.report_queue();
	ts::shell("ipcrm -q " + std::to_string(lost));
	ASSERT_TRUE(suite.log_has("report queue " + std::to_string(lost) + " was removed: made again as queue "))
		<< suite.log();
	int made = queue_on(suite.pidfile, 'A');
	EXPECT_NE(made, -1);
	EXPECT_NE(made, lost);
	EXPECT_NE(ts::read_file(suite.pidfile).find(" " + std::to_string(made) + "\n"), std::string::npos);
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run, 0 failed", 1, 20s)) << suite.log();
	EXPECT_NE(suite.log().find("reporter dev INFO: after"), std::string::npos) << suite.log();
}

TEST(DiagmondFaults, PidFileRemovedStopsTheAgentWith1AndTheNextOneStarts)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	int queues[] = {agent.command_queue(), agent.report_queue(), queue_on(suite.pidfile, 'K')};
	ASSERT_EQ(unlink(suite.pidfile.c_str()), 0);
	ts::ProcessResult r = agent.stop(0);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_TRUE(suite.log_has("pid file " + suite.pidfile + " was removed or replaced: the agent stops"))
		<< suite.log();
	for (int id : queues)
		EXPECT_FALSE(queue_exists(id)) << id;
	Agent next(suite);
	ASSERT_TRUE(next.started());
	EXPECT_NE(next.command("status /").find("idle"), std::string::npos);
}

TEST(DiagmondFaults, CommandQueueFilledWithOtherRecordsIsDrained)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	struct {
		long mtype;
		char text[1000];
	} junk = {7, {}};
	int sent = 0;
	while (msgsnd(agent.command_queue(), &junk, sizeof junk.text, IPC_NOWAIT) == 0)
		sent++;
	ASSERT_EQ(errno, EAGAIN);
	ASSERT_GT(sent, 0);
	ts::ProgramOptions o;
	o.env = {suite.env(), "KIV_REPLY_TIMEOUT_S=10"};
	suite.install("kivcmd");
	ts::ProcessResult r = ts::run_program({suite.bin + "/kivcmd", "status", "/"}, o);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "idle: no run yet\n");
	EXPECT_TRUE(suite.log_has("records that nobody takes dropped")) << suite.log();
	EXPECT_EQ(queue_messages(agent.command_queue()), 0);
}

// Replies whose client has ended but was not yet waited for (a zombie), or
// whose pid another process has since taken, are dropped when the command
// queue fills; a reply that a live client may still take stays.
TEST(DiagmondFaults, RepliesForZombiesAndReusedPidsAreDroppedAndALiveClientsKept)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	ASSERT_GT(zombie, 0);
	ts::BackgroundProcess later({"/bin/sleep", "60"});
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") != std::string::npos; }));
	long long now = (long long)time(nullptr);
	struct {
		long mtype;
		char text[1000];
	} reply = {KIV_REPLY_TYPE, {}};
	auto put = [&](pid_t pid, long long sent) {
		memset(reply.text, 0, sizeof reply.text);
		memcpy(reply.text, "OK", 2);
		struct kiv_request_id id = {pid, 1, sent};
		ASSERT_GT(kiv_request_id_format(&id, reply.text + 3, sizeof reply.text - 3), 0u);
		ASSERT_EQ(msgsnd(agent.command_queue(), &reply, sizeof reply.text, IPC_NOWAIT), 0) << strerror(errno);
	};
	put(getpid(), now);
	for (int i = 0; i < 6; i++) {
		put(zombie, now);
		put(later.pid(), now - 100);	// sent before that process started
	}
	ASSERT_TRUE(suite.log_has("command queue was filling up: 12 records that nobody takes dropped", 1, 10s))
		<< suite.log();
	EXPECT_EQ(queue_messages(agent.command_queue()), 1);
	ASSERT_GE(msgrcv(agent.command_queue(), &reply, sizeof reply.text, KIV_REPLY_TYPE, IPC_NOWAIT), 0);
	struct kiv_request_id kept;
	ASSERT_GT(kiv_request_id_parse(reply.text + 3, sizeof reply.text - 3, &kept), 0u);
	EXPECT_EQ(kept.pid, getpid());
	later.stop(SIGKILL);
	waitpid(zombie, nullptr, 0);
}

// Writes zeros into path until its file system is full.
void fill_file_system(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return;
	static const char block[4096] = {};
	while (write(fd, block, sizeof block) > 0)
		;
	close(fd);
}

TEST(DiagmondFaults, LogOnAFullFileSystemSaysSoAndCountsWhatWasLost)
{
	Suite suite(kTestPrograms);
	fs::create_directories(suite.logdir);
	if (mount("tmpfs", suite.logdir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
		GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
	struct Unmount {
		std::string dir;
		~Unmount() { (void)umount(dir.c_str()); }
	} unmount{suite.logdir};
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		std::string filler = suite.logdir + "/filler";
		fill_file_system(filler);
		// More than the log file's last page can still hold.
		for (int i = 0; i < 8; i++)
			agent.report(4, "Diagnostic.fx.1 disk full " + std::string(1000, 'x'));
		// Room comes back only once the agent has met the full file system:
		// an answer to a command does not say that its reader has written.
		const std::string lost = "diagmond: write " + suite.logfile +
					 ": No space left on device; log lines are lost until it can be written\n";
		EXPECT_TRUE(ts::wait_until([&] { return agent.errors_so_far().find(lost) != std::string::npos; }))
			<< agent.errors_so_far();
		ASSERT_EQ(unlink(filler.c_str()), 0);
		agent.report(4, "Diagnostic.fx.2 written again");
		ASSERT_TRUE(suite.log_has("Diagnostic.fx.2 written again")) << suite.log();
		std::string log = suite.log();
		EXPECT_NE(log.find("log lines were lost: write the log: No space left on device"), std::string::npos)
			<< log;
		ts::ProcessResult r = agent.stop(SIGINT);	// its standard error is not empty
		EXPECT_EQ(r.exit_code, 0);
		EXPECT_NE(r.err.find(lost), std::string::npos) << r.err;
	}
}

}  // namespace
}  // namespace agent_test
