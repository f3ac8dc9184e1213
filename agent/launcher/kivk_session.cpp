#include "kivk_session.h"

#include <errno.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control_cmd.h"
#include "keyfile.h"

char agentStartCmd[AGENT_START_CMD_SIZE];
char cmd[KIVK_CMD_SIZE];
char *reply = nullptr;

namespace {

constexpr int kAgentStartTries = 20;
constexpr unsigned kAgentStartPauseSeconds = 1;
// Characters of the pid file's first line that are read.
constexpr int kPidLineSize = 20;
constexpr int kExitFailure = 255;

bool begins_with(const char *text, const char *word)
{
	return strncmp(text, word, strlen(word)) == 0;
}

// Formats a command into cmd and sends it; NULL when it was not sent.
__attribute__((format(printf, 1, 2))) char *send_command(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(cmd, sizeof cmd, format, ap);
	va_end(ap);
	if (len < 0 || (size_t)len >= sizeof cmd) {
		fprintf(stderr, "tolvar: kernel command too long (at most %d characters)\n",
			(int)sizeof cmd - 1);
		return nullptr;
	}
	reply = kiv_cmd(cmd);
	return reply;
}

}  // namespace

int make_agent_start_cmd(const char *dir)
{
	// 'dir' with each quote written as '\'' : the shell takes the rest literally.
	size_t used = 0;
	auto put = [&](const char *s) {
		size_t len = strlen(s);
		if (used + len >= sizeof agentStartCmd)
			return false;
		memcpy(agentStartCmd + used, s, len + 1);
		used += len;
		return true;
	};
	if (!put("'"))
		return -1;
	for (const char *p = dir; *p != '\0'; p++) {
		char one[2] = {*p, '\0'};
		if (!put(*p == '\'' ? "'\\''" : one))
			return -1;
	}
	return put("'/hwlaunch -x &") ? 0 : -1;
}

int check_agent(void)
{
	FILE *fp = fopen(kiv_keyfile(), "r");
	if (fp == nullptr) {
		perror("tolvar: Cannot open diagmond.pid");
		fflush(stderr);
		return -1;
	}
	char line[kPidLineSize];
	char *got = fgets(line, sizeof line, fp);
	fclose(fp);
	if (got == nullptr) {
		fputs("tolvar: No pid in diagmond.pid", stdout);
		fflush(stdout);
		return -1;
	}
	// The null signal only probes: no signal is delivered.
	if (kill((pid_t)atoi(line), 0) != 0) {
		perror("tolvar: diagmond might be not running");
		fflush(stderr);
		return -1;
	}
	return 0;
}

int invoke_agent(const char *host)
{
	(void)host;
	// hwlaunch runs in the background: only a shell that cannot run counts.
	if (system(agentStartCmd) == -1) {
		perror("tolvar: system() failed to start diagmond");
		fflush(stderr);
		return -1;
	}
	FILE *fp = nullptr;
	for (int tries = 0; tries < kAgentStartTries; tries++) {
		fp = fopen(kiv_keyfile(), "r");
		if (fp != nullptr)
			break;
		sleep(kAgentStartPauseSeconds);
	}
	if (fp == nullptr) {
		perror("tolvar: diagmond.pid doesn't exist, diagmond might be not running");
		fflush(stderr);
		return -1;
	}
	fclose(fp);
	fputs("tolvar: diagmond started successfully\n", stdout);
	fflush(stdout);
	return 0;
}

int connect_kivk(const char *host)
{
	if (check_agent() == -1) {
		if (unlink(kiv_keyfile()) != 0 && errno != ENOENT)
			perror("tolvar: unlink diagmond.pid");
		if (invoke_agent(host) == -1)
			_exit(kExitFailure);
	}
	if (kiv_connect() == -2) {
		fputs("Unable to open queue to communicate with agent \n", stderr);
		_exit(kExitFailure);
	}
	return login_kivk(host, getpid());
}

char *status_kivk(void)
{
	if (send_command("status /") == nullptr) {
		fputs("Unable to get kivk status\n", stderr);
		return nullptr;
	}
	return reply;
}

int load_optfile(const char *file)
{
	if (send_command("load %s", file) == nullptr)
		return 0;
	int loaded = 1;
	if (begins_with(reply, "ERROR")) {
		fprintf(stderr, "%s :unable to load option file\n", reply);
		loaded = 0;
	}
	free(reply);
	reply = nullptr;
	return loaded;
}

int reset_kivk(void)
{
	if (send_command("reset") == nullptr)
		return 0;
	// A refused reset is shown, and the launch goes on as if it were done.
	if (begins_with(reply, "ERROR"))
		fprintf(stderr, "%s\n", reply);
	free(reply);
	reply = nullptr;
	return 1;
}

int start_kivk(void)
{
	if (send_command("start") == nullptr)
		return 0;
	int started = 1;
	if (!begins_with(reply, "DONE")) {
		fprintf(stderr, "%s\n", reply);
		started = 0;
	}
	free(reply);
	reply = nullptr;
	return started;
}
