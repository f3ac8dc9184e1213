#include "init_system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "agent_identity.h"
#include "keyfile.h"

namespace {

// systemd runs as init when this folder exists.
const char kBootedMark[] = "/run/systemd/system";
const char *const kSystemctl[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// What systemctl is run with: nothing of the caller's environment.
char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kShowWaitS = 10;
constexpr int kStartWaitS = 60;	// above the unit's TimeoutStartSec
constexpr size_t kShowMax = 8192;

long ms_until(const struct timespec *t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (t->tv_sec - now.tv_sec) * 1000L + (t->tv_nsec - now.tv_nsec) / 1000000L;
}

bool root_file(const char *path, bool folder)
{
	struct stat st;
	if (lstat(path, &st) == -1 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
		return false;
	return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Runs systemctl with args; its standard output (at most size - 1 bytes) into
// out when out is given. The exit status, or -1 when it could not be run, did
// not end within wait_s (it is killed then) or wrote more than out holds (a
// cut listing could be read as a unit it does not describe).
int run_systemctl(const char *systemctl, const char *const *args, char *out, size_t size, int wait_s)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) == -1)
		return -1;
	pid_t pid = fork();
	if (pid == -1) {
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		return -1;
	}
	if (pid == 0) {
		int null_fd = open("/dev/null", O_RDWR);
		dup2(null_fd, STDIN_FILENO);
		dup2(out != nullptr ? pipe_fds[1] : null_fd, STDOUT_FILENO);
		char *argv[8];
		int n = 0;
		argv[n++] = (char *)systemctl;
		for (; args[n - 1] != nullptr && n < 7; n++)
			argv[n] = (char *)args[n - 1];
		argv[n] = nullptr;
		char *envp[] = {kPath, nullptr};
		execve(systemctl, argv, envp);
		_exit(127);
	}
	close(pipe_fds[1]);
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += wait_s;
	size_t have = 0;
	bool cut = false;
	int status = 0;
	// Its output to the end (the pipe closes at its exec when out is not
	// asked for), then its end; both within the bound.
	for (bool open_pipe = true;;) {
		long left = ms_until(&until);
		pid_t done = open_pipe ? 0 : waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (left <= 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			close(pipe_fds[0]);
			return -1;
		}
		if (!open_pipe) {
			struct timespec pause = {0, 10 * 1000000L};
			nanosleep(&pause, nullptr);
			continue;
		}
		struct pollfd pfd = {pipe_fds[0], POLLIN, 0};
		if (poll(&pfd, 1, (int)left) <= 0)
			continue;
		char buf[512];
		ssize_t got = read(pipe_fds[0], buf, sizeof buf);
		if (got == -1 && errno == EINTR)
			continue;
		if (got <= 0) {
			open_pipe = false;
		} else if (out != nullptr) {
			size_t take = (size_t)got < size - 1 - have ? (size_t)got : size - 1 - have;
			memcpy(out + have, buf, take);
			have += take;
			cut = cut || take < (size_t)got;
		}
	}
	close(pipe_fds[0]);
	if (out != nullptr)
		out[have] = '\0';
	if (cut)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The line of show that starts with name (e.g. "ExecStart="), its value
// through len; nullptr when there is none.
const char *show_value(const char *show, const char *name, size_t *len)
{
	size_t name_len = strlen(name);
	for (const char *line = show; *line != '\0';) {
		const char *end = strchr(line, '\n');
		size_t line_len = end != nullptr ? (size_t)(end - line) : strlen(line);
		if (line_len >= name_len && strncmp(line, name, name_len) == 0) {
			*len = line_len - name_len;
			return line + name_len;
		}
		line += line_len + (end != nullptr);
	}
	return nullptr;
}

}  // namespace

int init_unit_keyfile(const char *show, char *path, size_t size)
{
	size_t len;
	const char *env = show_value(show, "Environment=", &len);
	const char setting[] = KIV_PIDFILE_ENV "=";
	const char *found = nullptr;
	size_t found_len = 0;
	bool quoted = false;
	// NAME=VALUE words split at blanks outside quotes; the last setting wins,
	// as in the unit. systemctl quotes a word with blanks or escapes in it:
	// such a value is not compared.
	for (const char *at = env, *end = env != nullptr ? env + len : nullptr; at != nullptr && at < end; at++) {
		const char *word = at;
		for (char quote = 0; at < end && (quote != 0 || *at != ' '); at++) {
			if (quote != 0 && *at == '\\' && at + 1 < end)
				at++;
			else if (quote == 0 && (*at == '"' || *at == '\''))
				quote = *at;
			else if (*at == quote)
				quote = 0;
		}
		size_t word_len = (size_t)(at - word);
		size_t skip = word_len > 0 && (word[0] == '"' || word[0] == '\'') ? 1 : 0;
		if (word_len >= skip + strlen(setting) && strncmp(word + skip, setting, strlen(setting)) == 0) {
			found = word + skip + strlen(setting);
			found_len = word_len - skip - strlen(setting);
			quoted = skip == 1;
		}
	}
	if (found == nullptr) {
		found = KIV_PIDFILE_DEFAULT;
		found_len = strlen(found);
	}
	if (quoted || found_len == 0 || found_len >= size || found[0] != '/' || memchr(found, '\\', found_len) != nullptr)
		return -1;
	memcpy(path, found, found_len);
	path[found_len] = '\0';
	return 0;
}

int init_unit_program(const char *show, char *path, size_t size)
{
	size_t state_len = 0, exec_len = 0;
	const char *state = show_value(show, "LoadState=", &state_len);
	const char *exec = show_value(show, "ExecStart=", &exec_len);
	if (state == nullptr || state_len != strlen("loaded") || strncmp(state, "loaded", state_len) != 0 ||
	    exec == nullptr)
		return -1;
	const char *p = strstr(exec, "path=");
	if (p == nullptr || p >= exec + exec_len)
		return -1;
	p += strlen("path=");
	size_t len = strcspn(p, " ;\n");
	if (len == 0 || len >= size || p[0] != '/')
		return -1;
	memcpy(path, p, len);
	path[len] = '\0';
	return 0;
}

int init_start_agent(const char *agent_path)
{
	if (!root_file(kBootedMark, true))
		return 0;
	// An agent that runs already (the unit's or one started before it) is
	// reported by the diagmond that hwlaunch runs, as without systemd; a
	// start of the unit would fail and be retried as long as that one runs.
	pid_t running;
	char why[256];
	if (kiv_agent_check(kiv_keyfile(), agent_path, &running, why, sizeof why) == KIV_AGENT_RUNNING)
		return 0;
	const char *systemctl = nullptr;
	for (const char *candidate : kSystemctl)
		if (root_file(candidate, false)) {
			systemctl = candidate;
			break;
		}
	if (systemctl == nullptr)
		return 0;

	static char show[kShowMax];
	const char *show_args[] = {"show", "--property=LoadState", "--property=ExecStart", "--property=Environment",
				   INIT_UNIT_NAME, nullptr};
	if (run_systemctl(systemctl, show_args, show, sizeof show, kShowWaitS) != 0)
		return 0;
	// The unit's agent is ours only when it names its queues by our key file.
	char unit_program[4096], unit_keyfile[4096];
	if (init_unit_program(show, unit_program, sizeof unit_program) == -1 ||
	    init_unit_keyfile(show, unit_keyfile, sizeof unit_keyfile) == -1 || strcmp(unit_keyfile, kiv_keyfile()) != 0)
		return 0;
	struct stat ours, theirs;
	if (stat(agent_path, &ours) == -1 || stat(unit_program, &theirs) == -1 ||
	    ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino)
		return 0;

	const char *start_args[] = {"start", INIT_UNIT_NAME, nullptr};
	int status = run_systemctl(systemctl, start_args, nullptr, 0, kStartWaitS);
	if (status == 0)
		return 1;
	fprintf(stderr, "hwlaunch: the agent did not start: %s start %s: %s\n", systemctl, INIT_UNIT_NAME,
		status == -1 ? "did not end or could not run" : "failed (see systemctl status diagmond)");
	return -1;
}
