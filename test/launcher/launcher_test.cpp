// The launcher against a scripted kernel: its failure rows by their exact
// standard-error text and status, the kernel's reply rules, and the launch
// sequence's order.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include <ostream>

#include "keyfile.h"
#include "scripted_kernel.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

struct Report {
	long type;
	int number;
	std::string text;
};

// The launcher's reports on the report queue, in order.
std::vector<Report> launcher_reports(ts::OwnedQueue &queue)
{
	static const std::regex line(R"(Diagnostic\.tolvar\.(-?[0-9]+) [^ ]+ [^ ]+ tolvar [^ ]+ [A-Z]+: (.*)\n)");
	std::vector<Report> out;
	for (const ts::QueueMessage &m : queue.drain()) {
		std::smatch match;
		if (std::regex_match(m.text, match, line))
			out.push_back({m.type, std::stoi(match[1]), match[2]});
		else
			out.push_back({m.type, -1, m.text});
	}
	return out;
}

std::string describe(const std::vector<Report> &reports)
{
	std::string s;
	for (const Report &r : reports)
		s += std::to_string(r.type) + ":" + std::to_string(r.number) + " [" + r.text + "] ";
	return s;
}

ts::ProgramOptions with_env(const std::string &setting)
{
	ts::ProgramOptions o;
	o.env = {setting};
	return o;
}

ts::ProgramOptions in_dir(const std::string &dir, std::chrono::milliseconds timeout = 30s)
{
	ts::ProgramOptions o;
	o.cwd = dir;
	o.timeout = timeout;
	return o;
}

// The test process plays the agent: its program stands as the diagmond beside
// the launcher copy, so a pid file naming it names the agent.
void make_test_process_the_agent(const ts::SuiteCopy &suite)
{
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	ASSERT_GT(n, 0);
	exe[n] = '\0';
	ASSERT_EQ(symlink(exe, suite.program("diagmond").c_str()), 0);
}

class Launcher : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	// In a short folder that every user may enter: the cases run as another
	// user reach the launcher wherever the build tree lies.
	ts::SuiteCopy suite{{"tolvar"}, "", ts::Reach::everyone};

	void SetUp() override { make_test_process_the_agent(suite); }

	// Runs the launcher from a child that prepare() has set up first
	// (prepare returning false ends the child with status 99).
	ts::ProcessResult launch_prepared(const std::function<bool()> &prepare)
	{
		return ts::run_in_child([&] {
			keyfile.export_to_environment();
			if (!prepare())
				_exit(99);
			std::string tolvar = suite.program("tolvar");
			execl(tolvar.c_str(), tolvar.c_str(), "-o", "cpu.tvopt", (char *)nullptr);
			_exit(98);
		});
	}

	ts::ProcessResult launch(const std::vector<std::string> &args, const std::string &program = "",
				 ts::ProgramOptions options = {})
	{
		std::vector<std::string> argv = {program.empty() ? suite.program("tolvar") : program};
		argv.insert(argv.end(), args.begin(), args.end());
		options.env.push_back(keyfile.env());
		if (options.cwd.empty())
			options.cwd = suite.bin();
		return ts::run_program(argv, options);
	}
};

// ---- Rows F1 to F5: before the kernel session, status 1, nothing reported ----

TEST_F(Launcher, WrongArgumentCountShowsTheCountAndUsage)
{
	ScriptedKernel kernel(keyfile.path());
	const std::vector<std::vector<std::string>> cases = {{}, {"-o"}, {"-o", "a.tvopt", ts::current_year(), "x"}};
	for (const auto &args : cases) {
		ts::ProcessResult r = launch(args);
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.err, "tolvar: Incorrect number of arguments (" + std::to_string(args.size() + 1) +
					 ")\nUsage: tolvar -o kiv_option_file_name\n");
	}
	EXPECT_TRUE(kernel.commands().empty());
	EXPECT_EQ(kernel.reports().count(), 0u);
}

TEST_F(Launcher, YearMustBeTheCurrentOne)
{
	ScriptedKernel kernel(keyfile.path());
	for (const char *year : {"1999", "", "abc", "0"}) {
		ts::ProcessResult r = launch({"-o", "cpu.tvopt", year});
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 1) << year;
		EXPECT_EQ(r.err, "tolvar: Years do not match.\n");
	}
	EXPECT_TRUE(kernel.commands().empty());
	// Conversion stops at the first non-digit and takes leading blanks and a sign.
	for (const std::string &year : std::vector<std::string>{ts::current_year() + "abc", " +" + ts::current_year()}) {
		ts::ProcessResult r = launch({"-o", "cpu.tvopt", year});
		EXPECT_EQ(r.exit_code, 0) << year << r.err;
	}
}

TEST_F(Launcher, UnreadableWorkingDirectoryFails)
{
	ts::TempDir gone;
	std::string cwd = gone.file("removed");
	mkdir(cwd.c_str(), 0755);
	ts::ProcessResult r = launch_prepared([&] { return chdir(cwd.c_str()) == 0 && rmdir(cwd.c_str()) == 0; });
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "getcwd error, errno=2\n");
}

TEST_F(Launcher, NotSuperUserFailsSetuid)
{
	if (!ts::can_drop_privileges())
		GTEST_SKIP() << "needs the super-user to drop to another user";
	// Run by a user without privileges from the fixture's copy, which that
	// user can reach: the build tree may lie in a folder only its owner may
	// enter.
	ts::ProgramOptions o;
	o.env = {keyfile.env()};
	o.cwd = suite.bin();
	ts::ProcessResult r = ts::run_as_user({suite.program("tolvar"), "-o", "cpu.tvopt"}, o);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "setuid error, errno=1\n");
}

TEST_F(Launcher, FailedLoginAndLogoutGuardTheContract)
{
	ScriptedKernel kernel(keyfile.path());
	// The test build of the launcher, in a suite of its own so that it finds
	// its catalogue.
	ts::SuiteCopy failing;
	failing.add_program(FAILING_SESSION_TOLVAR, "tolvar");
	make_test_process_the_agent(failing);
	ts::ProcessResult login = launch({"-o", "cpu.tvopt"}, failing.program("tolvar"), with_env("TEST_FAIL=login"));
	ASSERT_TRUE(login.exited);
	EXPECT_EQ(login.exit_code, 1);
	EXPECT_EQ(login.err, "Unable to login to kivk\n");
	EXPECT_EQ(kernel.reports().count(), 0u);

	ts::ProcessResult logout = launch({"-o", "cpu.tvopt"}, failing.program("tolvar"), with_env("TEST_FAIL=logout"));
	ASSERT_TRUE(logout.exited);
	EXPECT_EQ(logout.exit_code, 255);
	EXPECT_EQ(logout.err, "Unable to logout from kivk\n");
	std::vector<Report> reports = launcher_reports(kernel.reports());
	ASSERT_EQ(reports.size(), 2u) << describe(reports);
	EXPECT_EQ(reports[1].type, 2);
	EXPECT_EQ(reports[1].number, 6011);
}

// ---- Rows F6 to F9 and the kernel's reply rules ----

struct ReplyCase {
	const char *name;
	ScriptedKernel::Script script;
	std::string option_file;
	int status;
	std::string err;
	std::vector<std::pair<long, int>> reports;	// type, number
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const ReplyCase &c, std::ostream *os)
{
	*os << c.name;
}

class KernelReplies : public Launcher, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(KernelReplies, DecideTheLaunch)
{
	const ReplyCase &c = GetParam();
	ScriptedKernel kernel(keyfile.path(), c.script);
	ts::ProcessResult r = launch({"-o", c.option_file});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, c.status);
	// A queue removed while the client polls it gives EIDRM, one removed
	// before the call EINVAL: either is the queue gone, and the cases name
	// the second.
	std::string err = r.err;
	for (size_t at; (at = err.find("msgrcv: Identifier removed")) != std::string::npos;)
		err.replace(at, strlen("msgrcv: Identifier removed"), "msgrcv: Invalid argument");
	EXPECT_EQ(err, c.err);
	std::vector<Report> reports = launcher_reports(kernel.reports());
	ASSERT_EQ(reports.size(), c.reports.size()) << describe(reports);
	for (size_t i = 0; i < reports.size(); i++) {
		EXPECT_EQ(reports[i].type, c.reports[i].first);
		EXPECT_EQ(reports[i].number, c.reports[i].second);
	}
}

ScriptedKernel::Script answering(const std::string &word, KernelAction action)
{
	return [word, action](const std::string &command) {
		return command.rfind(word, 0) == 0 ? action : ScriptedKernel::standard(command);
	};
}

const std::pair<long, int> kInfo2000 = {4, 2000};

INSTANTIATE_TEST_SUITE_P(
	Rows, KernelReplies,
	::testing::Values(
		ReplyCase{"F6NotIdle", answering("status", KernelAction::text("busy: running cputest")), "cpu.tvopt",
			  255, "kivk not idle\n", {{2, 6000}}},
		ReplyCase{"F6EmptyStatusIsNotIdle", answering("status", KernelAction::raw("")), "cpu.tvopt", 255,
			  "kivk not idle\n", {{2, 6000}}},
		ReplyCase{"IdleInsideAWordCounts", answering("status", KernelAction::text("xidlex")), "cpu.tvopt", 0,
			  "", {kInfo2000}},
		ReplyCase{"StatusOf99CharactersWithoutTerminator",
			  answering("status", KernelAction::raw(std::string(95, 'x') + "idle")), "cpu.tvopt", 0, "",
			  {kInfo2000}},
		ReplyCase{"StatusOf4096CharactersRefused",
			  answering("status", KernelAction::text(std::string(4092, 'x') + "idle")), "cpu.tvopt", 255,
			  "kiv_cmd: reply of 4096 characters refused (at most 4095)\nUnable to get kivk "
			  "status\nkivk status unknown\n",
			  {{2, 6000}}},
		ReplyCase{"F7LoadRefused", answering("load", KernelAction::text("ERROR cannot read cpu.tvopt")),
			  "cpu.tvopt", 255,
			  "ERROR cannot read cpu.tvopt :unable to load option file\nUnable to load option file into "
			  "kivk\n",
			  {{2, 6008}}},
		// The queue goes when the load arrives: the load gets no reply at
		// all, which is no load.
		ReplyCase{"F7QueueGoneBeforeTheLoadsReply", answering("load", KernelAction::remove_queue()), "cpu.tvopt",
			  255,
			  "kiv_cmd: no reply to \"load cpu.tvopt\": msgrcv: Invalid argument\nUnable to load option file "
			  "into kivk\n",
			  {{2, 6008}}},
		ReplyCase{"ResetRefusedIsShownAndTheLaunchGoesOn", answering("reset", KernelAction::text("ERROR no")),
			  "cpu.tvopt", 0, "ERROR no\n", {kInfo2000}},
		ReplyCase{"F9StartRefused", answering("start", KernelAction::text("NOPE")), "cpu.tvopt", 255,
			  "NOPE\nUnable to start kivk\n", {kInfo2000, {2, 6010}}},
		ReplyCase{"F9StartLowerCaseDone", answering("start", KernelAction::text("done")), "cpu.tvopt", 255,
			  "done\nUnable to start kivk\n", {kInfo2000, {2, 6010}}},
		ReplyCase{"F9StartEmpty", answering("start", KernelAction::text("")), "cpu.tvopt", 255,
			  "\nUnable to start kivk\n", {kInfo2000, {2, 6010}}},
		ReplyCase{"StartDoneWithAFullStop", answering("start", KernelAction::text("DONE.")), "cpu.tvopt", 0,
			  "", {kInfo2000}}),
	[](const ::testing::TestParamInfo<ReplyCase> &p) { return std::string(p.param.name); });

TEST_F(Launcher, OptionFileModeLoadsResetsReportsThenStarts)
{
	size_t reports_at_start = 99;
	ScriptedKernel *kernel_ptr = nullptr;
	ScriptedKernel kernel(keyfile.path(), [&](const std::string &command) {
		if (command == "start")
			reports_at_start = kernel_ptr->reports().count();
		return ScriptedKernel::standard(command);
	});
	kernel_ptr = &kernel;
	ts::ProcessResult r = launch({"-o", "/x/y/a.tvopt.b", ts::current_year()});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(kernel.commands(), (std::vector<std::string>{"status /", "load /x/y/a.tvopt.b", "reset", "start"}));
	// INFO 2000 comes after the reset and before the start, from the
	// launcher's catalogue, with the device named by the option file.
	EXPECT_EQ(reports_at_start, 1u);
	std::vector<ts::QueueMessage> reports = kernel.reports().drain();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].type, 4);
	EXPECT_TRUE(std::regex_match(reports[0].text,
				     std::regex(R"(Diagnostic\.tolvar\.2000 [0-9/]+ [0-9:]+ tolvar /x/y/a INFO: Launching the test run\.\n)")))
		<< reports[0].text;
}

// ---- Script mode, rows F10 to F12 ----

TEST_F(Launcher, ScriptModeChildRunsScriptrunFromTheLaunchersFolder)
{
	ScriptedKernel kernel(keyfile.path());
	suite.add_script("scriptrun", "#!/bin/sh\necho \"$0 $*\" > \"${0%/*}/ran\"\n");
	ts::TempDir elsewhere;
	ts::ProcessResult r = launch({"-o", "run.tv_abc"}, suite.program("tolvar"), in_dir(elsewhere.path()));
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	ASSERT_TRUE(ts::wait_until([&] { return access((suite.bin() + "/ran").c_str(), F_OK) == 0; }));
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(suite.bin() + "/ran").size() > 0; }));
	EXPECT_EQ(ts::read_file(suite.bin() + "/ran"), suite.bin() + "/scriptrun abc " + kLastRunId + "\n");
	// The script goes to the kernel within the launcher's session.
	EXPECT_EQ(kernel.commands(), (std::vector<std::string>{"status /", "script abc", "reset", "start", "status /"}));
	ASSERT_TRUE(ts::wait_until([&] { return kernel.reports().count() > 0; }));
	std::vector<Report> reports = launcher_reports(kernel.reports());
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].number, 2000);
}

TEST_F(Launcher, ScriptNameIsTakenAfterDotTvAndOneCharacter)
{
	ScriptedKernel kernel(keyfile.path());
	suite.add_script("scriptrun", "#!/bin/sh\necho \"$*\" > \"${0%/*}/ran\"\n");
	ts::ProcessResult r = launch({"-o", ".tv:xyz"}, suite.program("tolvar"));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(suite.bin() + "/ran").size() > 0; }));
	EXPECT_EQ(ts::read_file(suite.bin() + "/ran"), "xyz " + std::string(kLastRunId) + "\n");
}

// A name that is neither an option file's nor a script argument is refused
// before the kernel hears of it and before any agent is started, whether one
// runs or not.
TEST_F(Launcher, ScriptModeWithoutAScriptNameIsRefused)
{
	const std::vector<std::string> names = {"plaintest", "runfile", "run.tv", "run.tv_"};
	auto refused = [&](const std::string &arg, const ts::ProcessResult &r) {
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.err, "tolvar: No script name after \".tv\" in " + arg +
					 "\ntolvar: a name that holds \".tvopt\" is an option file; any other names the script "
					 "that follows its first \".tv\" and one more character (run.tv_NAME runs NAME)\n");
		EXPECT_EQ(r.out, "");
	};
	{
		ScriptedKernel kernel(keyfile.path());
		for (const std::string &arg : names) {
			SCOPED_TRACE(arg);
			refused(arg, launch({"-o", arg, ts::current_year()}));
		}
		EXPECT_TRUE(kernel.commands().empty());
		EXPECT_TRUE(kernel.reports().drain().empty());
	}
	// With the agent down, an hwlaunch that would bring one up is not run.
	suite.add_script("hwlaunch", "#!/bin/sh\necho 1 > \"$DIAGMOND_PIDFILE\"\n");
	ASSERT_EQ(unlink(keyfile.path().c_str()), 0);
	for (const std::string &arg : names) {
		SCOPED_TRACE(arg);
		refused(arg, launch({"-o", arg}));
		EXPECT_NE(access(keyfile.path().c_str(), F_OK), 0);
		unlink(keyfile.path().c_str());
	}
}

TEST_F(Launcher, F10ForkFailure)
{
	ScriptedKernel kernel(keyfile.path());
	ts::ProcessResult r = launch({suite.program("tolvar"), "-o", "run.tv_abc"}, WITHOUT_FORK);
	ASSERT_TRUE(r.exited) << r.err;
	if (r.exit_code == 3)
		GTEST_SKIP() << "no seccomp here: " << r.err;
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "fork failed\n");
	std::vector<Report> reports = launcher_reports(kernel.reports());
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0].number, 2000);
	EXPECT_EQ(reports[1].number, 6012);
}

TEST_F(Launcher, F11ChildCannotReadItsLongWorkingDirectory)
{
	ScriptedKernel kernel(keyfile.path());
	std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(100, 'f');
	ts::SuiteCopy deep_suite({"tolvar"}, deep);
	make_test_process_the_agent(deep_suite);
	ts::ProcessResult r = launch({"-o", "run.tv_abc"}, deep_suite.program("tolvar"), in_dir(deep_suite.bin()));
	EXPECT_EQ(r.exit_code, 0) << r.err;	// the parent ends normally
	// The child's status is its own; its text is what shows.
	ASSERT_TRUE(ts::wait_until([&] { return kernel.reports().count() > 0; }));
	EXPECT_EQ(r.err, "getcwd error\n");
}

TEST_F(Launcher, F12RunnerThatCannotBeExecuted)
{
	ScriptedKernel kernel(keyfile.path());
	ts::ProcessResult r = launch({"-o", "run.tv_abc"}, suite.program("tolvar"));
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_EQ(r.err, "execlp failed\n");
	ASSERT_TRUE(ts::wait_until([&] { return kernel.reports().count() >= 2; }));
	std::vector<Report> reports = launcher_reports(kernel.reports());
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0].number, 2000);
	EXPECT_EQ(reports[1].number, 6013);
	EXPECT_EQ(reports[1].type, 2);
}

// ---- Row F14: the agent and its queue ----

TEST_F(Launcher, F14QueueThatCannotBeOpened)
{
	if (keyfile.key_in_use(KIV_PROJ_COMMAND))
		GTEST_SKIP() << "a queue of another test holds this key file's key";
	ts::ProcessResult r = launch({"-o", "cpu.tvopt"});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "msgget failed: No such file or directory\nUnable to open queue to communicate with agent \n");
}

TEST_F(Launcher, F14AgentThatNeverComesUpAfterTwentyTries)
{
	// An hwlaunch that starts nothing, beside the launcher.
	suite.add_script("hwlaunch", "#!/bin/sh\nexit 0\n");
	unlink(keyfile.path().c_str());
	ts::ProcessResult r = launch({"-o", "cpu.tvopt"}, "", in_dir(suite.bin(), 40s));
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: No such file or directory\n"
			 "tolvar: diagmond.pid doesn't exist, diagmond might be not running: No such file or directory\n");
	EXPECT_EQ(r.out, "");
}

// A pid file that does not name the agent is stale: the message names the pid
// it held, and the agent is started beside it, to read what the file records
// of the agent that left it and to replace it; only the new file counts.
TEST_F(Launcher, StalePidFilesAreLeftToTheAgentThatIsStarted)
{
	pid_t dead = fork();
	if (dead == 0)
		_exit(0);
	ASSERT_GT(dead, 0);
	ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
	ts::BackgroundProcess other({"/bin/sleep", "60"});
	ASSERT_TRUE(ts::wait_until([&] { return ts::read_file("/proc/" + std::to_string(other.pid()) + "/comm") == "sleep\n"; }));
	struct Case {
		std::string content, out, err;
	};
	const Case cases[] = {
		{"none\n", "tolvar: No pid in diagmond.pid", ""},
		{std::to_string(dead) + "\n", "",
		 "tolvar: diagmond might be not running: diagmond.pid held pid " + std::to_string(dead) + ": no process " +
			 std::to_string(dead) + "\n"},
		// A live root process that does not run the agent's program.
		{std::to_string(other.pid()) + "\n", "",
		 "tolvar: diagmond might be not running: diagmond.pid held pid " + std::to_string(other.pid()) +
			 ": process " + std::to_string(other.pid()) + " does not run " + suite.program("diagmond") + "\n"},
	};
	// The hwlaunch beside the launcher marks that it ran and what it found,
	// then, after a pause in which the stale file must not count, puts a pid
	// file that names no queue in its place, as the agent does.
	suite.add_script("hwlaunch", "#!/bin/sh\necho \"$1\" > \"$DIAGMOND_PIDFILE.started\"\n"
				     "cat \"$DIAGMOND_PIDFILE\" >> \"$DIAGMOND_PIDFILE.started\"\nsleep 1\n"
				     "echo 1 > \"$DIAGMOND_PIDFILE.new\" && mv \"$DIAGMOND_PIDFILE.new\" \"$DIAGMOND_PIDFILE\"\n");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		keyfile.dir().write("diagmond.pid", c.content);
		struct stat before;
		ASSERT_EQ(stat(keyfile.path().c_str(), &before), 0);
		unlink((keyfile.path() + ".started").c_str());
		ts::ProcessResult r = launch({"-o", "cpu.tvopt"});
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 255);
		EXPECT_EQ(r.out, c.out + "tolvar: diagmond started successfully\n");
		EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
		EXPECT_EQ(ts::read_file(keyfile.path() + ".started"), "-x\n" + c.content);
		// The one that hwlaunch wrote, not the stale one.
		struct stat after;
		ASSERT_EQ(stat(keyfile.path().c_str(), &after), 0);
		EXPECT_EQ(ts::read_file(keyfile.path()), "1\n");
		EXPECT_NE(after.st_ino, before.st_ino);
	}
	unlink((keyfile.path() + ".started").c_str());
}

// The pid file cannot be read for another reason than its absence: the agent
// may well run, so the launch ends and nothing is removed or started.
TEST_F(Launcher, PidFileThatCannotBeOpenedEndsTheLaunchAndRemovesNothing)
{
	suite.add_script("hwlaunch", "#!/bin/sh\ntouch \"$DIAGMOND_PIDFILE.started\"\n");
	std::string blocker = keyfile.dir().write("file", "x");
	ts::ProgramOptions o;
	o.env = {"DIAGMOND_PIDFILE=" + blocker + "/diagmond.pid"};
	std::vector<std::string> argv = {suite.program("tolvar"), "-o", "cpu.tvopt"};
	o.cwd = suite.bin();
	ts::ProcessResult r = ts::run_program(argv, o);
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 255);
	EXPECT_EQ(r.err, "tolvar: Cannot open diagmond.pid: Not a directory\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(ts::read_file(blocker), "x");
	EXPECT_NE(access((blocker + "/diagmond.pid.started").c_str(), F_OK), 0);
}

// ---- Bounds ----

TEST_F(Launcher, OverlongOptionFileNameIsRefused)
{
	ScriptedKernel kernel(keyfile.path());
	std::string name = std::string(74, 'n') + ".tvopt";	// 80 characters
	ts::ProcessResult r = launch({"-o", name});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_EQ(r.err, "tolvar: Option file name too long (80 characters, at most 79)\n");
	EXPECT_TRUE(kernel.commands().empty());

	ts::ProcessResult fits = launch({"-o", name.substr(1)});
	EXPECT_EQ(fits.exit_code, 0) << fits.err;
}

TEST_F(Launcher, LongWorkingDirectoryDoesNotMatter)
{
	// The agent is started from the launcher's own folder, not from where it
	// was started.
	ScriptedKernel kernel(keyfile.path());
	ts::TempDir base;
	std::string deep = base.mkdir(std::string(250, 'a') + "/" + std::string(250, 'b'));
	ts::ProcessResult r = launch({"-o", "cpu.tvopt"}, "", in_dir(deep));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST_F(Launcher, BadLibraryArgumentsEndThroughTheLibrary)
{
	// An unknown option bundled before -o is seen too: the launcher's own
	// look at the words must leave the library's parse nothing to go on from.
	for (const char *first : {"-x", "-Zo", "-Qvo"}) {
		SCOPED_TRACE(first);
		ScriptedKernel kernel(keyfile.path());
		ts::ProcessResult r = launch({first, "cpu.tvopt"});
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 96);
		std::vector<ts::QueueMessage> reports = kernel.reports().drain();
		ASSERT_EQ(reports.size(), 2u);
		EXPECT_EQ(reports[0].type, 6);	// the usage line
		EXPECT_EQ(reports[0].text, "\nUsage: tolvar [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o -o option_file year ]\n");
		EXPECT_EQ(reports[1].type, 1);
		EXPECT_NE(reports[1].text.find("FATAL: \"Invalid command argument.\"\n"), std::string::npos) << reports[1].text;
		// Whoever typed it sees the usage and the reason too.
		EXPECT_EQ(r.err, "\nUsage: tolvar [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o -o option_file year ]\n"
				 "tolvar: \"Invalid command argument.\"\n");
	}
}

}  // namespace
