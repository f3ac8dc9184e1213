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

#include "keyfile.h"

namespace {

// systemd runs as init when this folder exists.
const char kBootedMark[] = "/run/systemd/system";
const char *const kSystemctl[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// What systemctl is run with: nothing of the caller's environment.
char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kShowWaitS = 10;
constexpr int kStartWaitS = 60;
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
// out when out is given. The exit status, or -1 when it could not be run or
// did not end within wait_s (it is killed then).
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
		}
	}
	close(pipe_fds[0]);
	if (out != nullptr)
		out[have] = '\0';
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int init_unit_program(const char *show, char *path, size_t size)
{
	bool loaded = false;
	const char *exec = nullptr;
	for (const char *line = show; *line != '\0';) {
		const char *end = strchr(line, '\n');
		size_t len = end != nullptr ? (size_t)(end - line) : strlen(line);
		if (len == strlen("LoadState=loaded") && strncmp(line, "LoadState=loaded", len) == 0)
			loaded = true;
		if (strncmp(line, "ExecStart=", strlen("ExecStart=")) == 0 && exec == nullptr)
			exec = line;
		line += len + (end != nullptr);
	}
	if (!loaded || exec == nullptr)
		return -1;
	const char *p = strstr(exec, "path=");
	const char *line_end = strchr(exec, '\n');
	if (p == nullptr || (line_end != nullptr && p > line_end))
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
	if (!root_file(kBootedMark, true) || strcmp(kiv_keyfile(), KIV_PIDFILE_DEFAULT) != 0)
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
	const char *show_args[] = {"show", "--property=LoadState", "--property=ExecStart", INIT_UNIT_NAME, nullptr};
	if (run_systemctl(systemctl, show_args, show, sizeof show, kShowWaitS) != 0)
		return 0;
	char unit_program[4096];
	if (init_unit_program(show, unit_program, sizeof unit_program) == -1)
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
