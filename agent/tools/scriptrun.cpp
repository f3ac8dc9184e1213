// scriptrun NAME [RUNID]: a suite script's run, shown on the terminal. The
// script's tests run in the agent's kernel like an option file's (logged,
// timed, shown by "status /", summed up); scriptrun follows the run and
// prints one line per test as it ends, then the run's summary.
//
// With RUNID (as the launcher starts it) the run was handed to the kernel
// within the launcher's session and is only followed. Without it scriptrun
// takes the kernel session itself and has the kernel load, reset and start
// the script.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_identity.h"
#include "agent_program.h"
#include "caller_output.h"
#include "control_cmd.h"
#include "kernel_session_lock.h"
#include "keyfile.h"
#include "scriptrun_stream.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Following polls the kernel with a pause that grows to this.
constexpr long kPollMaxMs = 500;
constexpr long kPollFirstMs = 20;

void usage(FILE *out)
{
	fprintf(out, "usage: scriptrun NAME [RUNID]\n"
		     "  runs the tests of the script NAME in the suite's script folder through the\n"
		     "  agent's kernel, or follows its run RUNID, and prints each test's end\n"
		     "usage: scriptrun --help: this text\n");
}

// A run id as the kernel makes them: "20261223T210705.123456Z-4242".
bool run_id_text_ok(const char *text)
{
	size_t len = strlen(text);
	return len > 0 && len < 48 && strspn(text, "0123456789TZ.-") == len;
}

bool begins_with(const char *text, const char *word)
{
	return strncmp(text, word, strlen(word)) == 0;
}

// One kernel command; the reply (freed by the caller) or NULL, said why.
char *ask(const char *command)
{
	char *reply = kiv_cmd(command);
	if (reply == nullptr)
		fprintf(stderr, "scriptrun: no answer from the agent to \"%s\"\n", command);
	return reply;
}

// Has the kernel start the script within a session of our own; the run's id
// into id. 0, or the exit status.
int start_run(const char *name, char *id, size_t size)
{
	if (!kiv_session_enter("scriptrun"))
		return kExitFailed;
	char command[KIV_CMD_TEXT_SIZE];
	snprintf(command, sizeof command, "script %s", name);
	const char *steps[] = {"status /", command, "reset", "start", "status /"};
	int status = 0;
	const size_t last = sizeof steps / sizeof steps[0] - 1;
	for (size_t i = 0; i <= last; i++) {
		const char *step = steps[i];
		char *reply = ask(step);
		if (reply == nullptr) {
			status = kExitFailed;
			break;
		}
		bool refused = begins_with(reply, "ERROR") ||
			       (i == 0 && strstr(reply, "idle") == nullptr) ||
			       (strcmp(step, "start") == 0 && !begins_with(reply, "DONE"));
		if (refused) {
			fprintf(stderr, "scriptrun: %s: %s\n", step, reply);
			free(reply);
			status = kExitFailed;
			break;
		}
		if (i == last) {
			// "running: ..., run RUNID, from ..." or "idle: last run ..., run RUNID"
			const char *at = strstr(reply, ", run ");
			size_t len = at == nullptr ? 0 : strcspn(at + 6, ",");
			if (at != nullptr && len > 0 && len < size) {
				memcpy(id, at + 6, len);
				id[len] = '\0';
			}
			// The id names the stream that is read later: only a run id's
			// form is taken.
			if (at == nullptr || len == 0 || len >= size || !run_id_text_ok(id)) {
				id[0] = '\0';
				fprintf(stderr, "scriptrun: no run id in the kernel's status: %s\n", reply);
				status = kExitFailed;
			}
		}
		free(reply);
	}
	kiv_session_release();
	return status;
}

// Prints each test's end and the summary; the exit status.
int follow(const char *id)
{
	long pause_ms = 0;
	int failed = 0;
	for (int n = 1;;) {
		char command[128];
		snprintf(command, sizeof command, "follow %s %d", id, n);
		char *reply = ask(command);
		if (reply == nullptr)
			return kExitFailed;
		if (begins_with(reply, "pending: ")) {
			free(reply);
			pause_ms = pause_ms == 0 ? kPollFirstMs : pause_ms * 2;
			if (pause_ms > kPollMaxMs)
				pause_ms = kPollMaxMs;
			struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
			nanosleep(&pause, nullptr);
			continue;
		}
		pause_ms = 0;
		int total;
		int consumed = 0;
		if (sscanf(reply, "test %*d of %d: %n", &total, &consumed) == 1 && consumed > 0) {
			printf("scriptrun: %s\n", reply + consumed);
			n++;
		} else if (begins_with(reply, "run ended: ")) {
			printf("scriptrun: %s\n", reply);
			int ran = 0;
			sscanf(reply, "run ended: %d tests run, %d failed", &ran, &failed);
			free(reply);
			return fflush(stdout) == 0 && failed == 0 ? 0 : kExitFailed;
		} else {
			// The kernel knows only its newest run: once another launch
			// cleared this one or started its own, the stream tells it.
			if (begins_with(reply, "ERROR no run ")) {
				int status = follow_from_stream(id, n);
				if (status != -1) {
					free(reply);
					return status;
				}
			}
			fprintf(stderr, "scriptrun: run %s: %s\n", id, reply);
			free(reply);
			return kExitFailed;
		}
		free(reply);
		if (fflush(stdout) == EOF) {
			fprintf(stderr, "scriptrun: write: %s\n", strerror(errno));
			return kExitFailed;
		}
	}
}

}  // namespace

int main(int argc, char **argv)
{
	// Started by the set-user-id launcher, as root, on its caller's output.
	if (secure_getenv(KIV_CALLER_OUTPUT_ENV) != nullptr)
		caller_output_bound();
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		usage(stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	if (argc != 2 && argc != 3) {
		usage(stderr);
		return kExitUsage;
	}
	const char *name = argv[1];
	if (name[0] == '\0') {
		fprintf(stderr, "scriptrun: empty script name refused\n");
		return kExitUsage;
	}
	if (strchr(name, '/') != nullptr) {
		fprintf(stderr, "scriptrun: script name with '/' refused: %s\n", name);
		return kExitUsage;
	}
	if (name[0] == '.') {
		fprintf(stderr, "scriptrun: script name starting with '.' refused: %s\n", name);
		return kExitUsage;
	}
	if (argc == 3 && !run_id_text_ok(argv[2])) {
		fprintf(stderr, "scriptrun: not a run id: %.60s\n", argv[2]);
		return kExitUsage;
	}

	const char *pidfile = kiv_keyfile();
	char exe[PATH_MAX + 16], why[256];
	pid_t pid;
	if (kiv_agent_program(exe, sizeof exe) == -1 ||
	    kiv_agent_check(pidfile, exe, &pid, why, sizeof why) != KIV_AGENT_RUNNING) {
		fprintf(stderr, "scriptrun: the agent is not running (pid file %s): scripts run in its kernel\n",
			pidfile);
		return kExitUsage;
	}
	if (kiv_connect() != 0)
		return kExitFailed;
	char id[64];
	if (argc == 3) {
		snprintf(id, sizeof id, "%s", argv[2]);
	} else {
		int status = start_run(name, id, sizeof id);
		if (status != 0)
			return status;
	}
	return follow(id);
}
