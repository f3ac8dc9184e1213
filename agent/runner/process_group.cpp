// The test's process group: its signals, its members, and its stop once the
// leader is gone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_stat.h"
#include "test_group.h"

namespace runner {

void signal_group(pid_t pgid, int sig)
{
	// ESRCH: the whole group is gone already, which is what was wanted.
	if (killpg(pgid, sig) == -1 && errno != ESRCH)
		fprintf(stderr, "runner: killpg %d: %s\n", (int)pgid, strerror(errno));
}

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

}  // namespace runner
