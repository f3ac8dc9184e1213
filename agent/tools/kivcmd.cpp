// kivcmd WORD...: sends one kernel command through the command channel and
// prints the reply, for the operator ("kivcmd status /"); kivcmd wait,
// results and runs read the runs' results streams instead.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent_identity.h"
#include "agent_program.h"
#include "control_cmd.h"
#include "kernel_session_lock.h"
#include "keyfile.h"
#include "results/results_commands.h"

namespace {

// Turns the command line into either a read of the results streams or one command for the agent's
// test kernel. The first word decides: help and the three results commands return before the
// channel is touched, and all other words are joined with blanks into one text. That text is sent
// only after the agent is found running, the channel is connected and the kernel session is
// entered, in that order, and a failure at one of these steps ends the program with nothing sent.
// The help text states the exit statuses, so it and the returns of main must change together.
const char kHelp[] =
	"usage: kivcmd COMMAND...\n"
	"\n"
	"Kernel commands (sent to the agent's test kernel; the reply is printed):\n"
	"  kivcmd status /         what the kernel does: idle, or the test that runs; the run id\n"
	"  kivcmd load FILE        loads an option file (a name in the suite's options folder)\n"
	"  kivcmd reset            clears the last run's result\n"
	"  kivcmd start            starts the loaded option file as a new run\n"
	"  kivcmd stop             stops the run that goes (its tests' process groups first)\n"
	"  Kernel commands take the host's kernel session (no launch comes in between); they\n"
	"  wait at most KIV_REPLY_TIMEOUT_S seconds (1 to 3600, default 30) for it and a reply.\n"
	"  Exit status: 0 the kernel replied, 1 it replied ERROR or the agent is not running or\n"
	"  did not reply, 2 a bad command line.\n"
	"\n"
	"Results (read from the results streams beside the agent's log and from the agent's\n"
	"pid file; no root needed):\n"
	"  kivcmd wait [RUNID] [--timeout S] [--after RUNID]\n"
	"                          waits for the run RUNID, or else the agent's newest run\n"
	"                          (running or ended, as its pid file names it; the newest\n"
	"                          stream when the agent is down or names none), or with --after\n"
	"                          the first run newer than that one; a run without a stream is\n"
	"                          waited for to its end and said to have none;\n"
	"                          on a terminal it shows the test that runs; then the summary.\n"
	"                          Without --timeout it waits as long as the run goes (each test\n"
	"                          has its time limit), and with --after for as long as the agent\n"
	"                          runs and no newer run starts\n"
	"  Exit status: 0 the run passed; 1 a test failed, errored, timed out or was signalled;\n"
	"  2 the run did not complete (stopped, cut off, agent gone, or a stream that the\n"
	"  running agent does not run), or it has no stream, so its result is not known;\n"
	"  3 --timeout ran out;\n"
	"  4 no such run, or no run and the agent not running; 5 a bad command line.\n"
	"  kivcmd results [RUNID] [--json]\n"
	"                          a run (default: the agent's newest, as for wait) as a table:\n"
	"                          each test, how it ended, its duration, errors and first\n"
	"                          error, then the summary; --json prints the stream itself\n"
	"  kivcmd runs             the run ids that have a stream, oldest first\n"
	"  Exit status: 0 shown, 4 no such run or the run has no stream, 5 a bad command line.\n"
	"\n"
	"  kivcmd --help           this text\n"
	"\n"
	"DIAGMOND_PIDFILE names the agent (default /var/opt/ORVWhwdiag/logs/diagmond.pid); its\n"
	"results are in the folder results beside it.\n";

}  // namespace

int main(int argc, char **argv)
{
	// Without a command the help is an error message, so it goes to standard error with status 2;
	// when asked for, it goes to standard output.
	if (argc < 2) {
		fputs(kHelp, stderr);
		return 2;
	}
	if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
		fputs(kHelp, stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	// The program name and the command word are dropped, so "kivcmd wait r1 --timeout 5" (argc 5)
	// hands over three words, beginning at r1.
	if (strcmp(argv[1], "wait") == 0)
		return results_wait(argc - 2, argv + 2);
	if (strcmp(argv[1], "results") == 0)
		return results_show(argc - 2, argv + 2);
	if (strcmp(argv[1], "runs") == 0)
		return results_runs(argc - 2, argv + 2);
	char command[KIV_CMD_TEXT_SIZE];
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		size_t word_len = strlen(argv[i]);
		// The length is checked before the copy, with a blank counted for every word but the
		// first: "status /" needs 6, then 6 + 1 + 1 = 8. The buffer must have room for
		// KIV_CMD_MAX_LEN characters and the terminator.
		size_t need = len + (i > 1 ? 1 : 0) + word_len;
		if (need > KIV_CMD_MAX_LEN) {
			fprintf(stderr, "kivcmd: command too long (more than %d characters)\n", (int)KIV_CMD_MAX_LEN);
			return 2;
		}
		if (i > 1)
			command[len++] = ' ';
		memcpy(command + len, argv[i], word_len);
		len += word_len;
	}
	command[len] = '\0';

	const char *pidfile = kiv_keyfile();
	char exe[PATH_MAX + 16], why[256];
	pid_t pid;
	// This value stays when the agent's program path cannot be had, because the check is then
	// skipped; the message below still needs a state to choose by.
	enum kiv_agent_state state = KIV_AGENT_PIDFILE_ERROR;
	if (kiv_agent_program(exe, sizeof exe) == -1 ||
	    (state = kiv_agent_check(pidfile, exe, &pid, why, sizeof why)) != KIV_AGENT_RUNNING) {
		// Another user cannot see which program root's process runs, nor
		// open its queues: that is not an agent that is down.
		if (state != KIV_AGENT_NO_PIDFILE && geteuid() != 0)
			fprintf(stderr, "kivcmd: kernel commands need root: uid %u may not check or reach the agent (pid file %s)\n",
				(unsigned)geteuid(), pidfile);
		else
			fprintf(stderr, "kivcmd: the agent is not running (pid file %s)\n", pidfile);
		return 1;
	}
	if (kiv_connect() != 0)
		return 1;
	if (!kiv_session_enter("kivcmd"))
		return 1;
	char *reply = kiv_cmd(command);
	// Released before the reply is looked at, so no return below has to give the session back.
	kiv_session_release();
	if (reply == nullptr)
		return 1;
	// The channel gives an empty text when no reply came.
	if (reply[0] == '\0') {
		fprintf(stderr, "kivcmd: no reply from the agent\n");
		free(reply);
		return 1;
	}
	printf("%s\n", reply);
	// Read before the reply is freed. Only the first five characters count, so "ERROR: busy" gives
	// 1.
	int status = strncmp(reply, "ERROR", 5) == 0 ? 1 : 0;
	free(reply);
	// Output to a pipe or file may sit in the buffer until here, so a failed write shows only now.
	// It gives 1 even when the kernel carried out the command.
	if (fflush(stdout) == EOF) {
		fprintf(stderr, "kivcmd: write: %s\n", strerror(errno));
		return 1;
	}
	return status;
}
