// runner_wait: the test's time limit and the stop request, and the signals
// its group gets when either comes.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runner.h"
#include "test_group.h"

using namespace runner;

namespace {

// A test is stopped first with SIGINT, on which a program of the library runs
// its clean_up (and most others end); what is left of its group gets SIGTERM
// this long after, and SIGKILL at the end of the grace time.
constexpr unsigned kInterruptGraceS = 2;
static_assert(kInterruptGraceS < RUNNER_GRACE_S, "SIGTERM comes before SIGKILL");

}  // namespace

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
