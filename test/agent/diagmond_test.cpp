// diagmond in the foreground on a temporary suite and key file: start-up
// order, the command channel, the report log, runs under time limits, stop.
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

#include <ctype.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "control_cmd.h"
#include "report_queue.h"
#include "request_id.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

// Each Suite here is built with this list, and the tests start the agent as suite.bin +
// "/diagmond". A program left out of it is unknown to the option files; kivcmd is installed
// separately by the one test that runs it.
const std::vector<std::string> kTestPrograms = {"diagmond", "reporter", "sleeper", "selfkill"};

// Takes a snapshot of the log as it stands, split at newlines. Lines written afterwards are not in
// it, so a caller first waits for the last line it needs, or for the agent's exit, and then
// compares indexes.
std::vector<std::string> log_lines(const Suite &suite)
{
	std::vector<std::string> lines;
	std::istringstream in(suite.log());
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Index of the first line at or after `from` that holds text, -1 when none.
int line_with(const std::vector<std::string> &lines, const std::string &text, int from = 0)
{
	// A `from` of -1 becomes the largest size_t, so the loop does not run and the result is -1
	// again. Searches can therefore be chained: once one line is not found, the searches that
	// start from it fail too.
	for (size_t i = (size_t)from; i < lines.size(); i++)
		if (lines[i].find(text) != std::string::npos)
			return (int)i;
	return -1;
}

// An agent line: "diagmond: MM/DD/YY HH:MM:SS " and then text.
bool stamped(const std::string &line, const std::string &text)
{
	// Each 9 stands for one digit and the other characters for themselves. The form is 28
	// characters long, and text has to begin right after it.
	const std::string form = "diagmond: 99/99/99 99:99:99 ";
	// The length test makes the match exact: nothing may follow text. It also keeps the loop below
	// within the line.
	if (line.size() != form.size() + text.size() || line.compare(form.size(), text.size(), text) != 0)
		return false;
	// Digits are checked for kind, not for range, so 99/99/99 would pass as a date. The cast is
	// needed because isdigit is undefined for a negative char.
	for (size_t i = 0; i < form.size(); i++)
		if (form[i] == '9' ? !isdigit((unsigned char)line[i]) : line[i] != form[i])
			return false;
	return true;
}

bool queue_exists(int id)
{
	// A negative count is taken to mean that no queue has this id; an empty queue gives 0 and
	// still exists.
	return queue_messages(id) >= 0;
}

TEST(DiagmondStart, CreatesFolderAndQueuesBeforeThePidFile)
{
	Suite suite(kTestPrograms);
	// Without this check, a folder that was already there would pass the later stat test as one
	// the agent had made.
	ASSERT_FALSE(file_exists(suite.logdir));
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	// Seen at the pid file's first appearance.
	ASSERT_NE(agent.command_queue(), -1);
	ASSERT_NE(agent.report_queue(), -1);
	for (int id : {agent.command_queue(), agent.report_queue()}) {
		struct msqid_ds ds;
		// The id alone does not prove that the queue still exists; IPC_STAT asks the kernel. The
		// mask leaves the nine permission bits: owner and group may read and write, others get
		// nothing.
		ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
		EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
	}
	struct stat st;
	ASSERT_EQ(stat(suite.logdir.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u);
	// Line 1 the pid; then what the next agent needs when this one is killed.
	auto key_of = [&](int proj) {
		// An unsigned 32-bit key takes at most 8 hex digits, so 16 bytes hold it with its
		// terminator.
		char hex[16];
		snprintf(hex, sizeof hex, "%x", (unsigned)ftok(suite.pidfile.c_str(), proj));
		return std::string(hex);
	};
	// The kernel ends this text with a newline, which read_file is expected to keep: below, "queue
	// command" follows boot with no newline of its own.
	std::string boot = ts::read_file("/proc/sys/kernel/random/boot_id");
	// The whole file is compared, so the order of the lines counts and a line too many fails as
	// well. An agent with no run going has no run or group line here; the test that kills an agent
	// during a run looks for those.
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
	// A clean start and stop writes nothing to standard error; complaints there would show up in
	// this comparison.
	EXPECT_EQ(r.err, "");
}

TEST(DiagmondStart, OnlyTheForegroundOptionIsAccepted)
{
	Suite suite(kTestPrograms);
	ts::ProgramOptions options;
	options.env = {suite.env()};
	// An unknown option, an operand after a valid option, and an unknown letter joined to a valid
	// one. The last two begin with an accepted -f, so accepting the first thing parsed is not
	// enough to pass.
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
		// The refusal has to come before the agent makes anything on disk.
		EXPECT_FALSE(file_exists(suite.logdir));
	}
	ts::ProcessResult help = ts::run_program({suite.bin + "/diagmond", "-h"}, options);
	EXPECT_EQ(help.exit_code, 0);
	// A result of 0 from rfind with position 0 means that the text begins with the usage line.
	// Help that was asked for goes to standard output with status 0, unlike the refusals above,
	// which use standard error and status 2.
	EXPECT_EQ(help.out.rfind("usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n", 0), 0u);
}

TEST(DiagmondStart, NeverRemovesAQueueItDidNotRecordAndTakesNewKeysInstead)
{
	Suite suite(kTestPrograms);
	fs::create_directories(suite.logdir);
	// Queues under the keys of the temporary pid file that no agent
	// recorded: another program's, for all the agent knows.
	std::string tmp = suite.dir.write("logs/diagmond.pid.tmp", "1\n");
	// ftok builds the key from the file's device and inode numbers, not from its name. The key is
	// taken now, while this very file exists, because the agent may later replace the file or give
	// it another name.
	key_t held_key = ftok(tmp.c_str(), 85);
	ts::OwnedQueue foreign_command(tmp, 85);
	ts::OwnedQueue foreign_report(tmp, 'A');
	// One record in each queue makes reading visible: a count of 1 at the end shows that the queue
	// was neither removed nor read from.
	foreign_command.send(2, "not the agent's");
	foreign_report.send(4, "Diagnostic.fx.foreign");

	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// Had the pid file taken over the inode of the temporary file, both would give the same key
	// and the agent would meet the foreign queue. A different key shows that the pid file got
	// another inode.
	EXPECT_NE(ftok(suite.pidfile.c_str(), 85), held_key);
	EXPECT_EQ(queue_messages(foreign_command.id()), 1);
	EXPECT_EQ(queue_messages(foreign_report.id()), 1);
	EXPECT_NE(agent.command_queue(), foreign_command.id());
	EXPECT_EQ(agent.command("status /").find("idle"), 0u);
	EXPECT_TRUE(suite.log_has("of the command queue is held by queue " + std::to_string(foreign_command.id()) +
				  ", not made by this agent: the pid file gets a new identity"))
		<< suite.log();
	// The foreign report must not be logged either, which it would be if the agent had adopted
	// that queue as its own.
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
	// SIGKILL leaves the agent no chance to clean up. Finding the pid file and the queue still
	// there proves that it is the next agent that removes them.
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
	// The limit and the sleep are both 300 s, far longer than the test takes, so neither ends the
	// sleeper before the agent is killed. The sleeper writes its own pid and then that of its
	// child into pids.
	suite.option_file("long.tvopt", "limit=300 sleeper 300 " + pids + "\n");
	Agent killed(suite);
	ASSERT_TRUE(killed.started());
	ASSERT_EQ(killed.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(killed.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return file_exists(pids); }));
	std::string status = killed.command("status /");
	// The 6 skips ", run " itself, and the next line cuts at the following comma: from "..., run
	// X, ..." it leaves X.
	std::string run_id = status.substr(status.find(", run ") + 6);
	run_id = run_id.substr(0, run_id.find(','));
	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(grandchild, 0);
	// The ids are noted while the first agent lives. The key lookup goes through the pid file,
	// which the next agent replaces, so afterwards it could lead to a new queue.
	int old_queues[] = {killed.command_queue(), killed.report_queue(), queue_on(suite.pidfile, 'K')};
	std::string records = ts::read_file(suite.pidfile);
	// The leading newline ties the match to the start of a line, and the space after the pid stops
	// 123 from matching 1234. The group's number is the pid of the test, which leads its own
	// process group.
	EXPECT_NE(records.find("\nrun " + run_id + "\ngroup " + std::to_string(test_pid) + " "), std::string::npos)
		<< records;
	killed.stop(SIGKILL);

	// The test dies with the agent; what it left in its group waits for the
	// next agent.
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(test_pid); }));
	// The grandchild has to outlive the first agent, or its end further down would say nothing
	// about what the next agent does.
	EXPECT_FALSE(process_gone(grandchild));
	for (int id : old_queues)
		EXPECT_TRUE(queue_exists(id)) << id;

	// By now the records in the pid file are what links the new agent to the old run: its id, its
	// process group and its three queues.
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
	// Plain kill is used instead of killed.stop(), which would also wait for the process.
	// Unreaped, the agent stays a zombie: its pid and its /proc entry still exist although it no
	// longer runs.
	ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
	std::string stat = "/proc/" + std::to_string(killed.pid()) + "/stat";
	ASSERT_TRUE(ts::wait_until([&] {
		std::string text = ts::read_file(stat);
		// In /proc/PID/stat the state letter follows the program name in parentheses, so ") Z "
		// means a zombie.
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
	// Both agents get the same suite through the environment and so meet at the same pid file. The
	// second must end by itself with status 1 and print exactly one line naming the first.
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
	// The flags make three cases: a live diagmond, a live process of another name, and a dead one.
	// Only the first may refuse the start; in the other two a real agent has to come up.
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
		// The kernel takes a process's name from the file it was started from, so a copy of
		// sleeper called diagmond passes for an agent. The other copy is called diagmondx, which a
		// comparison of the first letters alone would wrongly accept.
		std::string impostor = suite.dir.file("other/diagmond");
		fs::copy_file(built_program("sleeper"), c.diagmond_named ? impostor : impostor + "x");
		ts::BackgroundProcess holder({c.diagmond_named ? impostor : impostor + "x", "30"});
		pid_t named = holder.pid();
		// The pid has to belong to a process that did exist and is gone before it goes into the
		// pid file; the assertion makes sure of that.
		if (!c.live) {
			holder.stop(SIGKILL);
			ASSERT_TRUE(process_gone(named));
		}
		// Until exec has happened, the new process still carries the name of its parent, and an
		// agent started too early would see that one. For the dead process there is nothing to
		// read, and !c.live ends the wait at once.
		ASSERT_TRUE(ts::wait_until([&] {
			return ts::read_file("/proc/" + std::to_string(named) + "/comm") ==
				       (c.diagmond_named ? "diagmond\n" : "diagmondx\n") ||
			       !c.live;
		}));
		// The file holds just a pid line, with no boot or queue records, so the decision rests on
		// the process that the pid names.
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
			// A stale file must not stop the agent, which then puts its own pid in place of the
			// old one.
			Agent agent(suite);
			EXPECT_TRUE(agent.started());
			EXPECT_EQ(read_pid(suite.pidfile), agent.pid());
		}
	}
}

TEST(DiagmondCommands, EachCommandGetsItsReply)
{
	Suite suite(kTestPrograms);
	suite.option_file("good.tvopt", "# two tests\nreporter 0\nlimit=30 reporter 1   # fails\n");
	suite.option_file("slash.tvopt", "sub/reporter 0\n");
	suite.option_file("badlimit.tvopt", "reporter 0\nlimit=0 reporter 0\n");
	std::string absolute = suite.dir.write("elsewhere/abs.tvopt", "reporter 0\n");
	// The same unknown program is named by a file inside the suite and by one outside it. The
	// reply for the first names nosuch; the reply for the second gives the line number without
	// repeating what the line holds.
	suite.option_file("w1.tvopt", "limit=5 nosuch -x\n");
	std::string outside = suite.dir.write("elsewhere/w1.tvopt", "nosuch -x\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	struct Case {
		std::string command;
		std::string prefix;	// the reply begins with it
		std::string part;	// and holds this
	};
	// The order matters, since one agent serves all the cases and each starts from the state the
	// previous one left. For example, two loads succeed, then slash.tvopt is refused, and the
	// start after it finds nothing loaded.
	const Case cases[] = {
		{"status /", "idle", "no run yet"},
		{"start", "ERROR nothing loaded", ""},
		{"load missing.tvopt", "ERROR", "missing.tvopt: No such file or directory"},
		{"load slash.tvopt", "ERROR", "line 1: program name with '/' refused"},
		{"load badlimit.tvopt", "ERROR", "line 2: bad time limit"},
		{"load w1.tvopt", "ERROR", "w1.tvopt line 1: no such program nosuch in "},
		// A file outside the suite's folders has only its line named.
		{"load " + outside, "ERROR", outside + " line 1: no such program in "},
		{"load good.tvopt", "OK loaded 2 tests from good.tvopt", ""},
		{"load " + absolute, "OK loaded 1 tests from " + absolute, ""},
		// A refused file leaves nothing loaded.
		{"load slash.tvopt", "ERROR", "'/'"},
		{"start", "ERROR nothing loaded", ""},
		{"load", "ERROR", "option file"},
		{"reset", "OK run cleared", ""},
		{"status", "idle", "run cleared"},
		{"frob x", "ERROR unknown command: frob x", ""},
		{"", "ERROR unknown command: ", ""},
		{"reset now", "ERROR unknown command: reset now", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		std::string reply = agent.command(c.command);
		EXPECT_EQ(reply.compare(0, c.prefix.size(), c.prefix), 0) << reply;
		// An empty part is found at position 0 in any reply, so those cases check the prefix
		// alone.
		EXPECT_NE(reply.find(c.part), std::string::npos) << reply;
	}
	// One reply for each request, none left over.
	EXPECT_EQ(queue_messages(agent.command_queue()), 0);
	EXPECT_TRUE(suite.log_has("loaded good.tvopt (2 tests)"));
}

TEST(DiagmondCommands, MalformedRequestsGetOneErrorEach)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	struct Case {
		const char *what;
		std::string bytes;
		std::string reply;
	};
	// A request has room for 1032 bytes. 1501 and 4000 bytes are too long; 1032 bytes of 's' fit
	// but hold no terminator, and an empty one has none either. The last case is "status /" with
	// 1024 zero bytes, 8 + 1024 = 1032, and is served normally.
	const Case cases[] = {
		{"longer than a request", std::string(1500, 's') + std::string(1, '\0'), "ERROR request too long"},
		{"beyond the receive buffer", std::string(4000, 's'), "ERROR request too long"},
		{"full size, no terminator", std::string(1032, 's'), "ERROR request not terminated"},
		{"empty", "", "ERROR request not terminated"},
		{"full size, terminated", std::string("status /") + std::string(1024, '\0'), "idle: no run yet"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The bytes go out just as they are listed, since a well-formed request could not show
		// these faults.
		agent.send_raw(c.bytes);
		// If no reply comes, the placeholder makes the comparison fail with a readable text
		// instead of an exception.
		EXPECT_EQ(agent.reply().value_or("(no reply)"), c.reply);
		// The next request is still served, and no second reply came.
		EXPECT_EQ(agent.command("status /"), "idle: no run yet");
		EXPECT_EQ(queue_messages(agent.command_queue()), 0);
	}
}

TEST(DiagmondReports, RecordsLandWholeAndInOrderBadOnesDiscarded)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());

	// The prefix has 19 characters, so this line is 1119 long and too much. The next has 18 + 1082
	// = 1100, the longest length tested here that is still logged whole.
	std::string long_line = "Diagnostic.fx.long " + std::string(1100, 'x');
	std::string max_line = "Diagnostic.fx.max " + std::string(1100 - 18, 'm');
	// Good and bad records alternate, so that a bad one which stopped the reader or damaged its
	// neighbour would be noticed. Types 1, 2, 4 and 11 are accepted here and 12 is not. The second
	// good record brings its own newline and must still come out as one plain line.
	agent.report(4, "Diagnostic.fx.1 first");
	agent.report(12, "Diagnostic.fx.bad type twelve");
	agent.report(2, "Diagnostic.fx.2 second\n");
	agent.report(4, "");
	agent.report(4, long_line);
	agent.report(1, max_line);
	// The length is given because a string built from the literal alone would end at the leading
	// zero byte. The 7 bytes are that zero and "hidden".
	agent.report(7, std::string("\0hidden", 7));
	agent.report(11, "Diagnostic.fx.3 third");
	// This record was sent last and the queue is read in order, so once it is in the log the
	// earlier ones have been dealt with too.
	ASSERT_TRUE(suite.log_has("Diagnostic.fx.3 third"));

	std::vector<std::string> lines = log_lines(suite);
	int first = line_with(lines, "Diagnostic.fx.1");
	ASSERT_GE(first, 0);
	// Reports go into the log as they came, without the agent's name and time in front; a
	// comparison of the whole line shows both that and that nothing was cut off.
	EXPECT_EQ(lines[first], "Diagnostic.fx.1 first");
	int second = line_with(lines, "Diagnostic.fx.2", first);
	ASSERT_GT(second, first);
	EXPECT_EQ(lines[second], "Diagnostic.fx.2 second");
	int max = line_with(lines, "Diagnostic.fx.max", second);
	ASSERT_GT(max, second);
	EXPECT_EQ(lines[max], max_line);
	int third = line_with(lines, "Diagnostic.fx.3", max);
	ASSERT_GT(third, max);
	EXPECT_EQ(lines[third], "Diagnostic.fx.3 third");

	std::string log = suite.log();
	EXPECT_EQ(log.find("bad type twelve"), std::string::npos);
	EXPECT_EQ(log.find("Diagnostic.fx.long"), std::string::npos);
	EXPECT_EQ(log.find("hidden"), std::string::npos);
	// The four are type 12, the empty text, the 1119 characters and the one beginning with a zero
	// byte. Lines count only with the agent's own prefix, so a report that quoted the same words
	// would not.
	int discarded = 0;
	for (const std::string &l : lines)
		if (l.rfind("diagmond: ", 0) == 0 && l.find("discarded report record") != std::string::npos)
			discarded++;
	EXPECT_EQ(discarded, 4);
}

TEST(DiagmondStop, SigtermDrainsReportsAndRemovesItsObjects)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// The ids have to be read before the stop: afterwards the pid file is gone, and with it the
	// way to look them up.
	int command = agent.command_queue(), report = agent.report_queue();

	// The signal follows the last record without waiting for the log, so some records may still be
	// in the queue when it arrives. They have to be written before the agent ends.
	const int kRecords = 12;
	for (int i = 0; i < kRecords; i++)
		agent.report(4, "Diagnostic.fx.drain " + std::to_string(i));
	ts::ProcessResult r = agent.stop(SIGTERM);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);

	std::vector<std::string> lines = log_lines(suite);
	int at = line_with(lines, "stopping (signal SIGTERM)");
	EXPECT_GE(at, 0);
	int previous = -1;
	for (int i = 0; i < kRecords; i++) {
		// Each record must lie after the one before it; a lost one gives -1 and fails. "drain 1"
		// also matches "drain 10" and "drain 11", but the search returns the first hit, which is
		// record 1 as long as the order holds.
		int found = line_with(lines, "Diagnostic.fx.drain " + std::to_string(i));
		EXPECT_GT(found, previous) << "record " << i;
		previous = found;
	}
	EXPECT_FALSE(queue_exists(command));
	EXPECT_FALSE(queue_exists(report));
	EXPECT_FALSE(file_exists(suite.pidfile));
	EXPECT_NE(line_with(lines, "agent stopped"), -1);
}

TEST(DiagmondStop, SighupReopensTheLog)
{
	Suite suite(kTestPrograms);
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	// A rename does not touch an open descriptor: the agent would go on writing into the .1 file
	// until it opens the log by name again.
	ASSERT_EQ(rename(suite.logfile.c_str(), (suite.logfile + ".1").c_str()), 0);
	ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
	// The wait comes before the report, which could otherwise still be written to the old file.
	ASSERT_TRUE(suite.log_has("log reopened (signal SIGHUP)"));
	agent.report(4, "Diagnostic.fx.after rotation");
	EXPECT_TRUE(suite.log_has("Diagnostic.fx.after rotation"));
	EXPECT_EQ(ts::read_file(suite.logfile + ".1").find("Diagnostic.fx.after"), std::string::npos);
	EXPECT_EQ(agent.command("status /"), "idle: no run yet");
}

TEST(DiagmondRun, StatusWhileRunningAndSigtermStopsTheRun)
{
	Suite suite(kTestPrograms);
	std::string pids = suite.dir.file("pids");
	// Sleeper and limit both last far longer than the checks below, so the run is still going
	// until SIGTERM ends it.
	suite.option_file("long.tvopt", "limit=60 sleeper 30 " + pids + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load long.tvopt"), "OK loaded 1 tests from long.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(ts::wait_until([&] { return file_exists(pids); }));

	std::string status = agent.command("status /");
	EXPECT_EQ(status.rfind("running: test 1 of 1, sleeper, for ", 0), 0u) << status;
	EXPECT_EQ(status.find("idle"), std::string::npos);
	// These three would change the loaded tests or the results under a run that uses them, so all
	// get the same refusal, while status is still answered.
	for (const char *cmd : {"start", "load long.tvopt", "reset"}) {
		SCOPED_TRACE(cmd);
		EXPECT_EQ(agent.command(cmd), "ERROR a run is going");
	}

	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(test_pid, 0);
	ts::ProcessResult r = agent.stop(SIGTERM);
	EXPECT_EQ(r.exit_code, 0);
	// The agent has exited by now, and its test must not outlive it. The grandchild is given a
	// moment, since a process that was sent a signal need not have ended yet.
	EXPECT_TRUE(process_gone(test_pid));
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(grandchild); }));
	std::vector<std::string> lines = log_lines(suite);
	// The log has to tell the stop in this order: the signal, the end of the test, the end of the
	// run. A test cut short this way counts as run and as failed.
	int stopping = line_with(lines, "stopping (signal SIGTERM)");
	int stopped = line_with(lines, "test sleeper stopped: the run was stopped");
	int ended = line_with(lines, "run ended: 1 tests run, 1 failed, 0 errors reported");
	EXPECT_GE(stopping, 0);
	EXPECT_GT(stopped, stopping);
	EXPECT_GT(ended, stopped);
}

TEST(DiagmondRun, OverrunningTestIsStoppedWithItsWholeGroup)
{
	Suite suite(kTestPrograms);
	std::string pids = suite.dir.file("pids");
	// The grandchild ignores SIGTERM: only SIGKILL to the group ends it.
	suite.option_file("overrun.tvopt", "limit=1 sleeper 60 " + pids + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load overrun.tvopt"), "OK loaded 1 tests from overrun.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	// The limit is 1 s and the sleeper would take 60, so an early end is the agent's doing. The 20
	// s leave room for the time between the two signals on a slow machine.
	ASSERT_TRUE(suite.log_has("test sleeper stopped: time limit of 1 s reached", 1, 20s));
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run, 1 failed", 1, 20s));

	pid_t test_pid = 0, grandchild = 0;
	std::istringstream(ts::read_file(pids)) >> test_pid >> grandchild;
	ASSERT_GT(test_pid, 0);
	ASSERT_GT(grandchild, 0);
	EXPECT_TRUE(process_gone(test_pid));
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(grandchild); }));
	EXPECT_NE(agent.command("status /").find("idle: last run 1 tests, 1 failed"), std::string::npos);
}

TEST(DiagmondRun, RunEndCountsTestsFailuresAndErrors)
{
	Suite suite(kTestPrograms);
	// The first number is the reporter's exit status, the second the type of the record it sends.
	// Status 0 with an ERROR, status 3 with an INFO and death by signal 10 make 3 tests, 2 failed
	// and 1 error: a reported error alone does not fail its test.
	suite.option_file("mixed.tvopt",
			  "reporter 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one\n"
			  "reporter 3 4 Diagnostic.fx.8 INFO two\n"
			  "selfkill 10\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load mixed.tvopt"), "OK loaded 3 tests from mixed.tvopt");
	// reset drops results and keeps what is loaded; the start that follows would otherwise be
	// refused.
	ASSERT_EQ(agent.command("reset"), "OK run cleared");
	ASSERT_EQ(agent.command("start"), "DONE started 3 tests");
	ASSERT_TRUE(suite.log_has("run ended:"));

	std::vector<std::string> lines = log_lines(suite);
	int started = line_with(lines, "run started: 3 tests, run ");
	ASSERT_GE(started, 0);
	// The run's id ends the agent's lines of that run and its status reply.
	std::smatch id_match;
	// The id is a date and time with six decimals, Z and a number, and must stand at the very end
	// of the line.
	ASSERT_TRUE(std::regex_search(lines[started], id_match, std::regex(", run ([0-9]{8}T[0-9]{6}\\.[0-9]{6}Z-[0-9]+)$")))
		<< lines[started];
	const std::string run = ", run " + id_match[1].str();
	EXPECT_TRUE(stamped(lines[started], "run started: 3 tests" + run)) << lines[started];
	EXPECT_TRUE(file_exists(suite.logdir + "/results/" + id_match[1].str() + ".jsonl"));
	// The tests start with -s, in the bin folder, with no signal blocked,
	// and their output goes to the log.
	int first = line_with(lines, "test reporter started (pid ", started);
	// The test's own output may reach the log before the agent's line for
	// its start.
	int out = line_with(lines,
			    "reporter: args=-s 0 2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one cwd=" +
				    suite.bin + " mask=empty",
			    started);
	// Two of the tests are called reporter, so name alone does not tell them apart. The exit
	// status does, and each search begins at the previous hit, which also checks that the tests
	// ran one after another.
	int first_end = line_with(lines, "test reporter ended (exit status 0)" + run, first);
	EXPECT_GT(first, started);
	EXPECT_GT(out, started);
	EXPECT_GT(first_end, first);
	// Checked before lines[first] is read, as an index of -1 would reach outside the vector.
	ASSERT_GE(first, 0);
	// The pid in the middle of this line is not known in advance, so only its end can be compared;
	// stamped() needs the full text.
	EXPECT_TRUE(lines[first].size() > run.size() && lines[first].compare(lines[first].size() - run.size(), run.size(), run) == 0)
		<< lines[first];
	int second_end = line_with(lines, "test reporter ended (exit status 3)" + run, first_end);
	int killed = line_with(lines, "test selfkill stopped: killed by signal 10 (SIGUSR1)" + run, second_end);
	int ended = line_with(lines, "run ended: 3 tests run, 2 failed, 1 errors reported" + run, killed);
	EXPECT_GT(second_end, first_end);
	EXPECT_GT(killed, second_end);
	EXPECT_GT(ended, killed);
	ASSERT_GE(ended, 0);
	EXPECT_TRUE(stamped(lines[ended], "run ended: 3 tests run, 2 failed, 1 errors reported" + run)) << lines[ended];
	EXPECT_NE(line_with(lines, "Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: one"), -1);
	EXPECT_EQ(agent.command("status /"), "idle: last run 3 tests, 2 failed, 1 errors" + run);

	// reset clears the results, not the loaded tests; the next run has a
	// later id of its own.
	EXPECT_EQ(agent.command("reset"), "OK run cleared");
	EXPECT_EQ(agent.command("status /"), "idle: run cleared");
	EXPECT_EQ(agent.command("start"), "DONE started 3 tests");
	// The 2 asks for a second such line, since the one from the first run is already in the log
	// and would satisfy the wait at once.
	EXPECT_TRUE(suite.log_has("run ended: 3 tests run, 2 failed, 1 errors reported", 2));
	std::string status = agent.command("status /");
	std::smatch next_match;
	ASSERT_TRUE(std::regex_search(status, next_match, std::regex(", run ([^ ]+)$"))) << status;
	// Comparing as strings works because the id begins with date and time in fields of fixed
	// width, so a later time sorts higher.
	EXPECT_GT(next_match[1].str(), id_match[1].str());
	EXPECT_TRUE(suite.log_has("run ended: 3 tests run, 2 failed, 1 errors reported, run " + next_match[1].str()));
}

// One way of leaving a process behind. name also becomes part of the test's name, where gtest
// accepts only letters, digits and underscores; start has to put its child in the background,
// since the script reads the pid from $!.
struct LeftCase {
	const char *name;
	const char *start;	// how the script leaves its child behind
};

class DiagmondLeftovers : public ::testing::TestWithParam<LeftCase> {};

TEST_P(DiagmondLeftovers, AreStoppedWithTheTestsGroupAndCounted)
{
	const LeftCase &c = GetParam();
	Suite suite(kTestPrograms);
	std::string pid_path = suite.dir.file("left");
	std::string script = suite.bin + "/leaver";
	{
		// The inner block closes the stream, so the script is written out in full and no longer
		// open for writing when the agent runs it.
		std::ofstream out(script);
		// The agent passes -s as the first argument, so the path from the option file is $2. The
		// pid is written under another name and then moved, so the file appears complete. The
		// script then exits with 0 while its child lives on.
		out << "#!/bin/sh\n" << c.start << "\necho $! > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\nexit 0\n";
	}
	ASSERT_EQ(chmod(script.c_str(), 0755), 0);
	suite.option_file("left.tvopt", "limit=60 leaver " + pid_path + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load left.tvopt"), "OK loaded 1 tests from left.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 1, 20s)) << suite.log();
	pid_t left = 0;
	std::istringstream(ts::read_file(pid_path)) >> left;
	ASSERT_GT(left, 0);
	// SIGKILL is sent before the run ends; the process dies when it is next
	// scheduled, which on a loaded machine may be a moment later.
	EXPECT_TRUE(ts::wait_until([&] { return process_gone(left); }));
	std::vector<std::string> lines = log_lines(suite);
	// The test's own end is logged first with its status, and the leftovers after it. They are a
	// separate matter and do not turn exit status 0 into a failure.
	int ended = line_with(lines, "test leaver ended (exit status 0)");
	int stopped = line_with(lines, "test leaver left 1 process behind: its group was stopped");
	EXPECT_GE(ended, 0) << suite.log();
	EXPECT_GT(stopped, ended) << suite.log();
	// The stream's step says so too, as a warning; the verdict stays the
	// test's own.
	const std::string path = stream_path(suite, started_run(suite));
	const std::string stream = ts::read_file(path);
	// Start of each record that belongs to step 1, the single test of this run. Joining it to the
	// needles below ties the warning, the verdict and the end to that step.
	const std::string step = "\"testStepArtifact\":{\"testStepId\":\"1\",";
	EXPECT_NE(stream.find(step + "\"log\":{\"severity\":\"WARNING\",\"message\":\"test leaver left 1 process "
				     "behind: its group was stopped\"}}"),
		  std::string::npos)
		<< stream;
	EXPECT_NE(stream.find(step + "\"diagnosis\":{\"verdict\":\"leaver passed\",\"type\":\"PASS\""), std::string::npos)
		<< stream;
	EXPECT_NE(stream.find(step + "\"testStepEnd\":{\"status\":\"COMPLETE\"}}"), std::string::npos) << stream;
	// A leftover process is a warning in the stream and must not appear as an error record as
	// well.
	EXPECT_EQ(stream.find("\"error\":"), std::string::npos) << stream;
	// The searches above look at single records; the validator reads the complete file and exits
	// with 0 when it accepts it.
	ts::ProcessResult checked = ts::run_program({OCP_VALIDATE, path});
	EXPECT_TRUE(checked.exited && checked.exit_code == 0) << checked.out << checked.err;
}

// In the second case the subshell ignores SIGTERM and then becomes sleep through exec, which keeps
// ignored signals ignored. It is thus still one process, as the log line says, but needs SIGKILL.
INSTANTIATE_TEST_SUITE_P(Cases, DiagmondLeftovers,
			 ::testing::Values(LeftCase{"EndsAtSigterm", "sleep 300 &"},
					   LeftCase{"IgnoresSigtermAndGetsSigkill", "(trap '' TERM; exec sleep 300) &"}),
			 [](const ::testing::TestParamInfo<LeftCase> &p) { return std::string(p.param.name); });

// One record and whether it counts. The reporter exits with 0 in each case, so the run shows 0
// failed throughout and just the error count differs.
struct CountCase {
	const char *name;
	const char *report;	// the reporter's type and line
	int errors;		// counted against the run
};

class DiagmondErrorCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(DiagmondErrorCount, CountsOnlyTheRunningTestsErrors)
{
	const CountCase &c = GetParam();
	Suite suite(kTestPrograms);
	suite.option_file("one.tvopt", std::string("reporter 0 ") + c.report + "\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load one.tvopt"), "OK loaded 1 tests from one.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	ASSERT_TRUE(suite.log_has("run ended:", 1, 20s)) << suite.log();
	EXPECT_NE(suite.log().find("run ended: 1 tests run, 0 failed, " + std::to_string(c.errors) + " errors reported"),
		  std::string::npos)
		<< suite.log();
}

// ERROR and FATAL count, a WARNING does not. The name after "Diagnostic." must be the running
// test's, alone or followed by a dot and more: reporter.sub counts, while reporterx and tolvar do
// not. The short form has no such name and so counts for nobody.
INSTANTIATE_TEST_SUITE_P(
	Cases, DiagmondErrorCount,
	::testing::Values(
		CountCase{"OwnError", "2 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev ERROR: bad", 1},
		CountCase{"OwnFatalOfASubtest", "1 Diagnostic.reporter.sub.7 12/23/26 10:00:00 reporter.2 dev FATAL: bad", 1},
		CountCase{"OwnWarning", "3 Diagnostic.reporter.7 12/23/26 10:00:00 reporter dev WARNING: odd", 0},
		CountCase{"LaunchersRefusal", "2 Diagnostic.tolvar.6000 12/23/26 10:00:00 tolvar cpu ERROR: busy", 0},
		CountCase{"NameThatOnlyBeginsLikeTheTests",
			  "2 Diagnostic.reporterx.7 12/23/26 10:00:00 reporterx dev ERROR: bad", 0},
		CountCase{"ShortFormNamesNobody", "2 reporter ERROR bad", 0}),
	[](const ::testing::TestParamInfo<CountCase> &p) { return std::string(p.param.name); });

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
	// The lookup by key has to find a queue again, under a new id. Programs that know only the pid
	// file can then reach it.
	int made = queue_on(suite.pidfile, 'A');
	EXPECT_NE(made, -1);
	EXPECT_NE(made, lost);
	// The record in the pid file must follow the change, or a later agent would look for the old
	// id. The space before and the newline after make the id match as a whole.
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
	// Noted before the unlink: without the file, ftok has no key to give.
	int queues[] = {agent.command_queue(), agent.report_queue(), queue_on(suite.pidfile, 'K')};
	ASSERT_EQ(unlink(suite.pidfile.c_str()), 0);
	// Signal 0 delivers nothing, so the agent has to end by itself, and with 1 rather than the 0
	// of a requested stop.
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
	// System V messages begin with a long holding the type, which is not counted in the size given
	// to msgsnd; hence sizeof junk.text below.
	struct {
		long mtype;
		char text[1000];
	} junk = {7, {}};
	int sent = 0;
	// IPC_NOWAIT makes a full queue an error instead of a wait without end.
	while (msgsnd(agent.command_queue(), &junk, sizeof junk.text, IPC_NOWAIT) == 0)
		sent++;
	// EAGAIN means that the queue was full. Any other error, such as a removed queue, would end
	// the loop as well but prove nothing.
	ASSERT_EQ(errno, EAGAIN);
	ASSERT_GT(sent, 0);
	ts::ProgramOptions o;
	o.env = {suite.env(), "KIV_REPLY_TIMEOUT_S=10"};
	suite.install("kivcmd");
	// The real client is used here, since it has to get its request into the queue that was just
	// filled and its reply out again.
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
	// The child ends at once and is waited for only at the end of the test, so it stays a zombie
	// and its pid cannot be given to another process. _exit keeps the copy from running the exit
	// handlers of the test program.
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
	// Builds a reply as a client would find it: "OK", a zero byte left by memset, and the request
	// id from offset 3. A failed assertion in here leaves the lambda, not the test.
	auto put = [&](pid_t pid, long long sent) {
		memset(reply.text, 0, sizeof reply.text);
		memcpy(reply.text, "OK", 2);
		struct kiv_request_id id = {pid, 1, sent};
		ASSERT_GT(kiv_request_id_format(&id, reply.text + 3, sizeof reply.text - 3), 0u);
		ASSERT_EQ(msgsnd(agent.command_queue(), &reply, sizeof reply.text, IPC_NOWAIT), 0) << strerror(errno);
	};
	// The one reply whose client, this process, is alive and was so when the request was sent.
	put(getpid(), now);
	// Six rounds of two make the 12 records that the log line must name; with the live one the
	// queue holds 13 records of 1000 bytes.
	for (int i = 0; i < 6; i++) {
		put(zombie, now);
		put(later.pid(), now - 100);	// sent before that process started
	}
	ASSERT_TRUE(suite.log_has("command queue was filling up: 12 records that nobody takes dropped", 1, 10s))
		<< suite.log();
	EXPECT_EQ(queue_messages(agent.command_queue()), 1);
	// Takes the reply that was left and reads the pid in it: a count of 1 alone would not tell
	// which of the 13 was kept.
	ASSERT_GE(msgrcv(agent.command_queue(), &reply, sizeof reply.text, KIV_REPLY_TYPE, IPC_NOWAIT), 0);
	struct kiv_request_id kept;
	ASSERT_GT(kiv_request_id_parse(reply.text + 3, sizeof reply.text - 3, &kept), 0u);
	EXPECT_EQ(kept.pid, getpid());
	later.stop(SIGKILL);
	// Collects the zombie, which had to remain one until the checks were over.
	waitpid(zombie, nullptr, 0);
}

// Writes zeros into path until its file system is full.
void fill_file_system(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	// Returns quietly with nothing filled; the caller notices, since the message about a full file
	// system then does not come.
	if (fd < 0)
		return;
	static const char block[4096] = {};
	// A short write still counts as progress, so the loop goes on until not one more byte fits.
	while (write(fd, block, sizeof block) > 0)
		;
	close(fd);
}

TEST(DiagmondFaults, LogOnAFullFileSystemSaysSoAndCountsWhatWasLost)
{
	Suite suite(kTestPrograms);
	fs::create_directories(suite.logdir);
	// A small file system of its own can be filled without harm to the rest of the machine.
	// Mounting needs privileges that a test run may lack, and then the test is skipped.
	if (mount("tmpfs", suite.logdir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
		GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
	// Unmounts on each way out, a failed assertion included. Being declared after suite, it is
	// destroyed before it, so the folder is no longer a mount when the suite goes.
	struct Unmount {
		std::string dir;
		~Unmount() { (void)umount(dir.c_str()); }
	} unmount{suite.logdir};
	{
		// The inner block ends the agent before the unmount, which fails while a process still has
		// files open there.
		Agent agent(suite);
		ASSERT_TRUE(agent.started());
		std::string filler = suite.logdir + "/filler";
		// Filled after the start, so the pid file and the log already exist and it is the later
		// log lines that find no room.
		fill_file_system(filler);
		// More than the log file's last page can still hold.
		for (int i = 0; i < 8; i++)
			agent.report(4, "Diagnostic.fx.1 disk full " + std::string(1000, 'x'));
		// Room comes back only once the agent has met the full file system:
		// an answer to a command does not say that its reader has written.
		const std::string lost = "diagmond: write " + suite.logfile +
					 ": No space left on device; log lines are lost until it can be written\n";
		// With the log unwritable, standard error is the place left to report it, so the message
		// is looked for there.
		EXPECT_TRUE(ts::wait_until([&] { return agent.errors_so_far().find(lost) != std::string::npos; }))
			<< agent.errors_so_far();
		ASSERT_EQ(unlink(filler.c_str()), 0);
		agent.report(4, "Diagnostic.fx.2 written again");
		ASSERT_TRUE(suite.log_has("Diagnostic.fx.2 written again")) << suite.log();
		std::string log = suite.log();
		// Once there is room again, the log itself must mention the gap, so that a reader does not
		// take it for complete.
		EXPECT_NE(log.find("log lines were lost: write the log: No space left on device"), std::string::npos)
			<< log;
		ts::ProcessResult r = agent.stop(SIGINT);	// its standard error is not empty
		// Lost log lines do not change the exit status of a stop that was asked for.
		EXPECT_EQ(r.exit_code, 0);
		EXPECT_NE(r.err.find(lost), std::string::npos) << r.err;
	}
}

}  // namespace
}  // namespace agent_test
