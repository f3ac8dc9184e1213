// runner_spawn: the test's child, set up between fork and exec, and what it
// reports when it cannot exec.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "runner.h"
#include "signal_defaults.h"
#include "test_group.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char **environ;

using namespace runner;

namespace {

// Signals whose handling a daemon or a shell may have changed; a test starts
// with their default actions. SIGPIPE and SIGXFSZ too, which the agent
// ignores: an ignored signal survives exec.
const int kDefaultSignals[] = {SIGINT, SIGQUIT, SIGUSR2, SIGHUP, SIGTERM, SIGPIPE, SIGXFSZ};

// The steps of the child between fork and exec, named in "could not start".
const char *const kChildSteps[] = {"setpgid", "sigprocmask", "sigaction", "open /dev/null",
				   "dup2", "chdir", "execve", "prctl"};

struct child_failure {
	int step;
	int err;
};

// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void child_fail(int report_fd, int step)
{
	struct child_failure failure = {step, errno};
	ssize_t unused = write(report_fd, &failure, sizeof failure);
	(void)unused;
	_exit(127);
}

[[noreturn]] void child_exec(const char *path, char *const argv[], const char *bindir, int out_fd,
			     int report_fd, pid_t parent)
{
	if (setpgid(0, 0) == -1)
		child_fail(report_fd, 0);
	// A test never outlives the one who watches its time limit.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
		child_fail(report_fd, 7);
	if (getppid() != parent)
		_exit(127);
	switch (host_signal_defaults(kDefaultSignals, sizeof kDefaultSignals / sizeof kDefaultSignals[0])) {
	case HOST_SIGNALS_MASK_FAILED:
		child_fail(report_fd, 1);
	case HOST_SIGNALS_ACTION_FAILED:
		child_fail(report_fd, 2);
	case HOST_SIGNALS_RESET:
		break;
	}
	int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd == -1)
		child_fail(report_fd, 3);
	if (null_fd != STDIN_FILENO) {
		if (dup2(null_fd, STDIN_FILENO) == -1)
			child_fail(report_fd, 4);
		close(null_fd);
	}
	if (out_fd >= 0 && (dup2(out_fd, STDOUT_FILENO) == -1 || dup2(out_fd, STDERR_FILENO) == -1))
		child_fail(report_fd, 4);
	if (chdir(bindir) == -1)
		child_fail(report_fd, 5);
	execve(path, argv, environ);
	child_fail(report_fd, 6);
}

void not_started(struct runner_result *res, const char *call, int err)
{
	res->end = RUNNER_NOT_STARTED;
	res->call = call;
	res->err = err;
}

}  // namespace

extern "C" int runner_spawn(const struct runner_test *t, const char *bindir, int out_fd,
			    struct runner_proc *proc, struct runner_result *res)
{
	memset(res, 0, sizeof *res);
	proc->pid = -1;
	proc->pidfd = -1;

	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s/%s", bindir, t->argv[0]) >= (int)sizeof path) {
		not_started(res, "snprintf", ENAMETOOLONG);
		return -1;
	}
	// Built before fork: the child may only make async-signal-safe calls.
	char dash_s[] = "-s";
	char *argv[RUNNER_ARGS_MAX + 3];
	int argc = 0;
	argv[argc++] = path;
	argv[argc++] = dash_s;
	for (int i = 1; i < t->argc; i++)
		argv[argc++] = t->argv[i];
	argv[argc] = nullptr;

	// The child reports a failure before exec on this pipe; exec closes it.
	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1) {
		not_started(res, "pipe2", errno);
		return -1;
	}
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == -1) {
		not_started(res, "fork", errno);
		close(report[0]);
		close(report[1]);
		return -1;
	}
	if (pid == 0)
		child_exec(path, argv, bindir, out_fd, report[1], parent);
	close(report[1]);
	// Set from both sides, so the group exists whichever runs first. EACCES
	// after the child's exec and ESRCH are no failures here.
	setpgid(pid, pid);

	struct child_failure failure;
	ssize_t got;
	do
		got = read(report[0], &failure, sizeof failure);
	while (got == -1 && errno == EINTR);
	close(report[0]);
	if (got == (ssize_t)sizeof failure) {
		int status;
		reap(pid, &status);
		int step = failure.step;
		if (step < 0 || step >= (int)(sizeof kChildSteps / sizeof kChildSteps[0]))
			step = (int)(sizeof kChildSteps / sizeof kChildSteps[0]) - 1;
		not_started(res, kChildSteps[step], failure.err);
		return -1;
	}

	int pidfd = pidfd_open(pid, 0);
	if (pidfd == -1) {
		int err = errno;
		// Without it the limit cannot be kept: the test does not run.
		signal_group(pid, SIGKILL);
		int status;
		reap(pid, &status);
		not_started(res, "pidfd_open", err);
		return -1;
	}
	proc->pid = pid;
	proc->pidfd = pidfd;
	return 0;
}
