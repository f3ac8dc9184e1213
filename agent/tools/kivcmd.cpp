// kivcmd WORD...: sends one kernel command through the command channel and
// prints the reply, for the operator ("kivcmd status /").
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control_cmd.h"
#include "keyfile.h"

namespace {

constexpr size_t kPidLineMax = 19;

// The agent counts as running when its pid file names a live process.
bool agent_running(const char *pidfile)
{
	int fd = open(pidfile, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char line[kPidLineMax + 1];
	ssize_t got = read(fd, line, kPidLineMax);
	close(fd);
	if (got <= 0)
		return false;
	line[got] = '\0';
	char *end;
	errno = 0;
	long pid = strtol(line, &end, 10);
	if (errno != 0 || end == line || pid <= 0 || pid > INT_MAX)
		return false;
	return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: kivcmd WORD...\n"
				"  sends the words, joined by blanks, as one kernel command\n");
		return 2;
	}
	char command[KIV_CMD_TEXT_SIZE];
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		size_t word_len = strlen(argv[i]);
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
	if (!agent_running(pidfile)) {
		fprintf(stderr, "kivcmd: the agent is not running (pid file %s)\n", pidfile);
		return 1;
	}
	if (kiv_connect() != 0)
		return 1;
	char *reply = kiv_cmd(command);
	if (reply == nullptr)
		return 1;
	// The channel gives an empty text when no reply came.
	if (reply[0] == '\0') {
		fprintf(stderr, "kivcmd: no reply from the agent\n");
		free(reply);
		return 1;
	}
	printf("%s\n", reply);
	int status = strncmp(reply, "ERROR", 5) == 0 ? 1 : 0;
	free(reply);
	if (fflush(stdout) == EOF) {
		fprintf(stderr, "kivcmd: write: %s\n", strerror(errno));
		return 1;
	}
	return status;
}
