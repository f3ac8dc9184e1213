// hwlaunch -x: brings the agent up. It runs diagmond from its own folder,
// which detaches and ends its first process once the agent is ready, so
// hwlaunch's status says whether the agent came up.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "init_system.h"
#include "runner.h"
#include "signal_defaults.h"

namespace {

void usage(FILE *out)
{
	fprintf(out, "usage: hwlaunch -x\n"
			"  -x      start the agent diagmond (detached) from this program's folder\n"
			"  --help  this text\n");
}

// Only async-signal-safe calls: between fork and exec.
[[noreturn]] void exec_agent(const char *path, int report_fd)
{
	// The agent starts with nothing inherited from whoever started us (a
	// shell's background job has SIGINT and SIGQUIT ignored).
	host_signal_defaults(nullptr, 0);
	char name[] = "diagmond";
	char *argv[] = {name, nullptr};
	execv(path, argv);
	int err = errno;
	ssize_t unused = write(report_fd, &err, sizeof err);
	(void)unused;
	_exit(127);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		usage(stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	if (argc != 2 || strcmp(argv[1], "-x") != 0) {
		usage(stderr);
		return 2;
	}
	char bindir[PATH_MAX], err[1024];
	if (runner_bin_folder(bindir, sizeof bindir, err, sizeof err) == -1) {
		fprintf(stderr, "hwlaunch: cannot start the agent: %s\n", err);
		return 1;
	}
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s/diagmond", bindir) >= (int)sizeof path) {
		fprintf(stderr, "hwlaunch: cannot start the agent: path too long: %s/diagmond\n", bindir);
		return 1;
	}
	struct stat st;
	if (stat(path, &st) == -1) {
		fprintf(stderr, "hwlaunch: cannot start the agent: stat %s: %s\n", path, strerror(errno));
		return 1;
	}
	// Under systemd, with the unit of this very agent installed, systemd
	// starts it: a second agent beside the unit's would never be managed.
	int through_init = init_start_agent(path);
	if (through_init != 0)
		return through_init == 1 ? 0 : 1;

	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1) {
		fprintf(stderr, "hwlaunch: cannot start the agent: pipe2: %s\n", strerror(errno));
		return 1;
	}
	fflush(stderr);
	pid_t pid = fork();
	if (pid == -1) {
		fprintf(stderr, "hwlaunch: cannot start the agent: fork: %s\n", strerror(errno));
		return 1;
	}
	if (pid == 0)
		exec_agent(path, report[1]);
	close(report[1]);
	int exec_err;
	ssize_t got;
	do
		got = read(report[0], &exec_err, sizeof exec_err);
	while (got == -1 && errno == EINTR);
	close(report[0]);

	int status;
	pid_t done;
	do
		done = waitpid(pid, &status, 0);
	while (done == -1 && errno == EINTR);
	if (got == (ssize_t)sizeof exec_err) {
		fprintf(stderr, "hwlaunch: cannot start the agent: execv %s: %s\n", path, strerror(exec_err));
		return 1;
	}
	if (done == -1) {
		fprintf(stderr, "hwlaunch: waitpid: %s\n", strerror(errno));
		return 1;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return 0;
	if (WIFEXITED(status))
		fprintf(stderr, "hwlaunch: the agent did not start (%s exit status %d)\n", path,
			WEXITSTATUS(status));
	else
		fprintf(stderr, "hwlaunch: the agent did not start (%s killed by signal %d)\n", path,
			WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	return 1;
}
