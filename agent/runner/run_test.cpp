// runner_spawn and runner_wait: one test runs as the leader of a process group
// of its own, so that a test that overruns its limit is stopped together with
// every process it started.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "proc_stat.h"
#include "runner.h"
#include "signal_defaults.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char **environ;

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

// A group member that took SIGTERM is looked for this often until the grace
// time ends: nothing tells when the last one goes.
constexpr int kGroupPollMs = 50;
// A test is stopped first with SIGINT, on which a program of the library runs
// its clean_up (and most others end); what is left of its group gets SIGTERM
// this long after, and SIGKILL at the end of the grace time.
constexpr unsigned kInterruptGraceS = 2;
static_assert(kInterruptGraceS < RUNNER_GRACE_S, "SIGTERM comes before SIGKILL");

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

struct timespec deadline_after(unsigned seconds)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += seconds;
	return ts;
}

// Milliseconds left until deadline, 0 when it has passed.
int ms_until(const struct timespec *deadline)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
		       (deadline->tv_nsec - now.tv_nsec) / 1000000;
	if (ms <= 0)
		return 0;
	return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Reads what the test wrote, if anything; the pipe is left alone once it
// has reached its end.
void take_output(struct runner_output *out)
{
	if (out != nullptr && out->fd >= 0 && out->take(out->arg) == 0)
		out->fd = -1;
}

// A pause of ms milliseconds in which the test's output is still read:
// processes that are being stopped must not block on a full pipe.
void pause_reading(struct runner_output *out, int ms)
{
	if (out == nullptr || out->fd < 0) {
		poll(nullptr, 0, ms);
		return;
	}
	struct pollfd pfd = {out->fd, POLLIN, 0};
	if (poll(&pfd, 1, ms) > 0 && pfd.revents != 0)
		take_output(out);
}

void signal_group(pid_t pgid, int sig)
{
	// ESRCH: the whole group is gone already, which is what was wanted.
	if (killpg(pgid, sig) == -1 && errno != ESRCH)
		fprintf(stderr, "runner: killpg %d: %s\n", (int)pgid, strerror(errno));
}

// Processes in group pgid now, from /proc.
int group_members(pid_t pgid)
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return kill(-pgid, 0) == 0 ? 1 : 0;
	int count = 0;
	while (struct dirent *e = readdir(proc)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		struct host_proc_stat st;
		if (host_proc_stat_read((pid_t)strtol(e->d_name, nullptr, 10), &st) == 0 && st.pgrp == pgid &&
		    st.state != 'Z')
			count++;
	}
	closedir(proc);
	return count;
}

// Stops what is left of group pgid: SIGTERM, then SIGKILL once the grace
// time is over.
void stop_group(pid_t pgid, struct runner_output *out)
{
	signal_group(pgid, SIGTERM);
	struct timespec deadline = deadline_after(RUNNER_GRACE_S);
	while (kill(-pgid, 0) == 0 && ms_until(&deadline) > 0)
		pause_reading(out, kGroupPollMs);
	if (kill(-pgid, 0) == 0)
		signal_group(pgid, SIGKILL);
}

pid_t reap(pid_t pid, int *status)
{
	pid_t got;
	do
		got = waitpid(pid, status, 0);
	while (got == -1 && errno == EINTR);
	return got;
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

extern "C" void runner_wait(struct runner_proc *proc, const struct runner_test *t, int stop_fd,
			    struct runner_result *res)
{
	runner_wait_output(proc, t, stop_fd, nullptr, res);
}

extern "C" void runner_wait_output(struct runner_proc *proc, const struct runner_test *t, int stop_fd,
				   struct runner_output *out, struct runner_result *res)
{
	enum { RUNNING, INT_SENT, TERM_SENT, KILL_SENT } phase = RUNNING;
	enum runner_end why = RUNNER_EXITED;
	memset(res, 0, sizeof *res);

	struct timespec deadline = deadline_after(t->limit_s);
	struct pollfd fds[3] = {{proc->pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {-1, POLLIN, 0}};
	for (;;) {
		int timeout = phase == KILL_SENT ? -1 : ms_until(&deadline);
		fds[2].fd = out != nullptr ? out->fd : -1;
		int n = poll(fds, 3, timeout);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			// The test can no longer be watched: it is ended now.
			res->call = "poll";
			res->err = errno;
			why = RUNNER_STOPPED;
			signal_group(proc->pid, SIGKILL);
			phase = KILL_SENT;
			break;
		}
		if (fds[2].fd >= 0 && fds[2].revents != 0)
			take_output(out);
		if (fds[0].revents != 0)
			break;
		if (fds[1].fd >= 0 && fds[1].revents != 0) {
			// Seen once is enough: stop_fd stays readable.
			fds[1].fd = -1;
			if (phase == RUNNING) {
				why = RUNNER_STOPPED;
				signal_group(proc->pid, SIGINT);
				phase = INT_SENT;
				deadline = deadline_after(kInterruptGraceS);
			}
			continue;
		}
		// Output that keeps coming does not hold the limit off.
		bool due = phase != KILL_SENT && ms_until(&deadline) == 0;
		if (due && phase == RUNNING) {
			why = RUNNER_TIMED_OUT;
			signal_group(proc->pid, SIGINT);
			phase = INT_SENT;
			deadline = deadline_after(kInterruptGraceS);
		} else if (due && phase == INT_SENT) {
			signal_group(proc->pid, SIGTERM);
			phase = TERM_SENT;
			deadline = deadline_after(RUNNER_GRACE_S - kInterruptGraceS);
		} else if (due && phase == TERM_SENT) {
			signal_group(proc->pid, SIGKILL);
			phase = KILL_SENT;
		}
	}

	int status = 0;
	if (reap(proc->pid, &status) == -1) {
		fprintf(stderr, "runner: waitpid %d: %s\n", (int)proc->pid, strerror(errno));
		status = 0;
	}
	close(proc->pidfd);
	proc->pidfd = -1;

	if (phase == INT_SENT && kill(-proc->pid, 0) == 0) {
		// The leader has ended; what it left of its group (a job that
		// ignores SIGINT) goes the way of the rest.
		signal_group(proc->pid, SIGTERM);
		phase = TERM_SENT;
		deadline = deadline_after(RUNNER_GRACE_S - kInterruptGraceS);
	}
	if (phase == TERM_SENT) {
		// The leader is gone; the rest of its group has what is left of the
		// grace time. The group id stays reserved while a member lives.
		while (kill(-proc->pid, 0) == 0 && ms_until(&deadline) > 0)
			pause_reading(out, kGroupPollMs);
		if (kill(-proc->pid, 0) == 0)
			signal_group(proc->pid, SIGKILL);
	}

	if (phase == RUNNING && kill(-proc->pid, 0) == 0) {
		// Ended by itself, but not alone: what it left goes too.
		res->left = group_members(proc->pid);
		stop_group(proc->pid, out);
	}

	if (why != RUNNER_EXITED) {
		res->end = why;
	} else if (WIFSIGNALED(status)) {
		res->end = RUNNER_SIGNALED;
		res->status = WTERMSIG(status);
	} else {
		res->end = RUNNER_EXITED;
		res->status = WEXITSTATUS(status);
	}
}

extern "C" int runner_failed(const struct runner_result *res)
{
	return !(res->end == RUNNER_EXITED && res->status == 0);
}

extern "C" void runner_describe(const struct runner_result *res, const struct runner_test *t,
				char *buf, size_t len)
{
	switch (res->end) {
	case RUNNER_EXITED:
		snprintf(buf, len, "ended (exit status %d)", res->status);
		break;
	case RUNNER_SIGNALED: {
		const char *abbrev = sigabbrev_np(res->status);
		snprintf(buf, len, "stopped: killed by signal %d (%s%s)", res->status,
			 abbrev != nullptr ? "SIG" : "", abbrev != nullptr ? abbrev : "unknown signal");
		break;
	}
	case RUNNER_TIMED_OUT:
		snprintf(buf, len, "stopped: time limit of %u s reached", t->limit_s);
		break;
	case RUNNER_STOPPED:
		if (res->call != nullptr)
			snprintf(buf, len, "stopped: %s: %s", res->call, strerror(res->err));
		else
			snprintf(buf, len, "stopped: the run was stopped");
		break;
	case RUNNER_NOT_STARTED:
		snprintf(buf, len, "could not start: %s: %s", res->call, strerror(res->err));
		break;
	}
}
