// tolvar: starts one test run of the suite. It checks its arguments, makes
// sure that the agent runs, starts the test library as a run started by the
// suite, and then has the kernel load, reset and start an option file or a
// suite script; for a script it forks a child that follows the run on the
// terminal. It ends at once, with a status that tells whether the launch
// worked; it never waits for the run.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_identity.h"
#include "caller_output.h"
#include "command_line.h"
#include "keyfile.h"
#include "kivk_session.h"
#include "libtest.h"
#include "platform.h"
#include "privilege.h"

const char *test_arglist = "-o option_file year";

namespace {

constexpr int kExitEarlyFailure = 1;	// before the kernel session is up
constexpr int kExitFailure = 255;	// -1, after it
constexpr size_t kHostNameSize = 92;
constexpr size_t kOptionNameSize = 80;
constexpr size_t kYearTextSize = 12;
constexpr size_t kRunnerPathSize = 512;
constexpr size_t kRunIdSize = 64;

// Launcher reports: exit code 0 (the call returns), no subtest, no values.
void report(int type, int number)
{
	kiv_message(0, type, nullptr, number);
}

[[noreturn]] void fail(int type, int number, const char *text)
{
	report(type, number);
	fputs(text, stderr);
	_exit(kExitFailure);
}

void check_year(const char *year_arg)
{
	char year_text[kYearTextSize] = "";
	time_t now = time(nullptr);
	struct tm local;
	if (localtime_r(&now, &local) != nullptr)
		strftime(year_text, sizeof year_text, "%Y", &local);
	if (atoi(year_arg) != atoi(year_text)) {
		fputs("tolvar: Years do not match.\n", stderr);
		_exit(kExitEarlyFailure);
	}
}

// The device name (option-file mode) or script name (script mode) derived
// from the option-file argument. False when script mode finds no name.
bool derive_name(const char *arg, char *name, size_t size, bool &option_file_mode)
{
	snprintf(name, size, "%s", arg);
	char *suffix = strstr(name, ".tvopt");
	if (suffix != nullptr) {
		*suffix = '\0';
		option_file_mode = true;
		return true;
	}
	option_file_mode = false;
	// The name follows ".tv" and one further character.
	char *mark = strstr(name, ".tv");
	if (mark == nullptr || mark[3] == '\0' || mark[4] == '\0')
		return false;
	memmove(name, mark + 4, strlen(mark + 4) + 1);
	return true;
}

// scriptrun follows the run that the kernel has started: it prints its
// tests' ends and summary on the launcher's terminal.
[[noreturn]] void run_script_child(const char *script, const char *run_id)
{
	char runner[kRunnerPathSize];
	if (getcwd(runner, sizeof runner) == nullptr) {
		fputs("getcwd error\n", stderr);
		_exit(kExitFailure);
	}
	if (privilege_secure())
		snprintf(runner, sizeof runner, "%s", privilege_bin_folder());
	size_t len = strlen(runner);
	if (snprintf(runner + len, sizeof runner - len, "/scriptrun") >= (int)(sizeof runner - len)) {
		fputs("tolvar: Working directory too long for the path of scriptrun\n", stderr);
		_exit(kExitFailure);
	}
	// The runner is the one beside the launcher (the working folder is
	// that folder only because start-up made it so), and starts with the
	// state of its own that privilege_exec gives.
	char *argv[] = {runner, const_cast<char *>(script), const_cast<char *>(run_id), nullptr};
	privilege_exec(runner, argv);
	fail(KIV_ERROR, 6013, "execlp failed\n");
}

}  // namespace

int main(int argc, char **argv)
{
	privilege_drop_callers_settings();
	if (privilege_secure())
		caller_output_bound();
	tolvar_help_if_asked(argc, argv);
	if (argc != 3 && argc != 4) {
		fprintf(stderr, "tolvar: Incorrect number of arguments (%d)\n", argc);
		fputs("Usage: tolvar -o kiv_option_file_name\n", stderr);
		_exit(kExitEarlyFailure);
	}
	if (argc == 4) {
		check_year(argv[3]);
		argv[3] = nullptr;
		argc = 3;
	}
	// The library refuses a bad command line to the agent; with the agent
	// down it is refused here, before the agent is started for nothing.
	char bad_reason[200];
	bool bad_command_line = tolvar_command_line_bad(argc, argv, bad_reason, sizeof bad_reason);
	// The option name and the load command have room for 79 characters.
	if (strlen(argv[2]) >= kOptionNameSize) {
		fprintf(stderr, "tolvar: Option file name too long (%zu characters, at most %zu)\n",
			strlen(argv[2]), kOptionNameSize - 1);
		_exit(kExitEarlyFailure);
	}

	// Programs, message files and catalogues come only from the launcher's
	// own folder; in secure execution only when nobody but root can change it.
	if (privilege_take_home() != 0)
		_exit(kExitEarlyFailure);
	if (bad_command_line) {
		pid_t agent;
		char why[256];
		if (kiv_agent_check(kiv_keyfile(), privilege_program("diagmond"), &agent, why, sizeof why) !=
		    KIV_AGENT_RUNNING)
			tolvar_refuse_command_line(bad_reason);
	}
	const char *option_file = argv[2];
	char why[PATH_MAX + 128];
	if (strstr(option_file, ".tvopt") != nullptr && !privilege_option_file_ok(option_file, why, sizeof why)) {
		fprintf(stderr, "tolvar: option file refused: %s\n", why);
		_exit(kExitEarlyFailure);
	}
	if (strstr(option_file, ".tvopt") == nullptr && !privilege_script_name_ok(option_file, why, sizeof why)) {
		fprintf(stderr, "tolvar: script name refused: %s\n", why);
		_exit(kExitEarlyFailure);
	}

	// The device or script name, before the agent is started or reached: a
	// name that gives none is a refused argument like the ones above.
	char name[kOptionNameSize];
	bool option_file_mode;
	if (!derive_name(option_file, name, sizeof name, option_file_mode)) {
		fprintf(stderr, "tolvar: No script name after \".tv\" in %s\n", option_file);
		fputs("tolvar: a name that holds \".tvopt\" is an option file; any other names the script that follows "
		      "its first \".tv\" and one more character (run.tv_NAME runs NAME)\n",
		      stderr);
		_exit(kExitEarlyFailure);
	}

	char start_dir[PATH_MAX];
	if (getcwd(start_dir, sizeof start_dir) == nullptr) {
		fprintf(stderr, "getcwd error, errno=%d\n", errno);
		_exit(kExitEarlyFailure);
	}

	int became = privilege_become_root();
	if (became == -1)
		fprintf(stderr, "setuid error, errno=%d\n", errno);
	if (became != 0)
		_exit(kExitEarlyFailure);

	char host[kHostNameSize] = "";
	gethostname(host, sizeof host - 1);

	if (connect_kivk(host) == 0) {
		fputs("Unable to login to kivk\n", stderr);
		_exit(kExitEarlyFailure);
	}

	exec_by_kiv = -1;
	argv[0] = const_cast<char *>(privilege_own_name(argv[0]));
	test_init(argc, argv, process_args, test_usage, test_arglist);

	snprintf(device_name_buf, sizeof device_name_buf, "%s", name);
	device_name = device_name_buf;

	// The status reply stays allocated for the rest of the launch.
	static const char *status = status_kivk();
	if (status == nullptr)
		fail(KIV_ERROR, 6000, "kivk status unknown\n");
	if (strstr(status, "idle") == nullptr) {
		report(KIV_ERROR, 6000);
		fputs("kivk not idle\n", stderr);
		tell_busy(status);
		_exit(kExitFailure);
	}

	if (option_file_mode) {
		if (!load_optfile(option_file))
			fail(KIV_ERROR, 6008, "Unable to load option file into kivk\n");
		if (!reset_kivk())
			fail(KIV_ERROR, 6009, "Unable to reset kivk\n");
		report(KIV_INFO, 2000);
		if (!start_kivk())
			fail(KIV_ERROR, 6010, "Unable to start kivk\n");
	} else {
		// The script goes to the kernel within this session, so that no
		// other launch can take the kernel in between.
		if (!load_script(name))
			fail(KIV_ERROR, 6008, "Unable to load script into kivk\n");
		if (!reset_kivk())
			fail(KIV_ERROR, 6009, "Unable to reset kivk\n");
		report(KIV_INFO, 2000);
		if (!start_kivk())
			fail(KIV_ERROR, 6010, "Unable to start kivk\n");
		char run_id[kRunIdSize];
		if (!started_run_id(run_id, sizeof run_id))
			fail(KIV_ERROR, 6010, "Unable to start kivk\n");
		// The runner's environment and limits, as every program started gets.
		if (privilege_prepare_child(1) != 0)
			fail(KIV_ERROR, 6013, "execlp failed\n");
		pid_t child = fork();
		if (child < 0)
			fail(KIV_ERROR, 6012, "fork failed\n");
		if (child == 0)
			run_script_child(name, run_id);
	}

	if (!logout_kivk(host, getpid()))
		fail(KIV_ERROR, 6011, "Unable to logout from kivk\n");
	test_end();
}

// The library's hooks: the launcher has nothing to clean up, accepts every
// -o text, has no usage lines of its own and ignores messages from the suite.
extern "C" void clean_up(void) {}

extern "C" int process_args(char *text)
{
	(void)text;
	return -1;
}

extern "C" void test_usage(void) {}

extern "C" void msg_callback(long type, char *text)
{
	(void)type;
	(void)text;
}
