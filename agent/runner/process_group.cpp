// The test's process group: its signals, its members, and its stop once the
// leader is gone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
		char path[sizeof e->d_name + 16], buf[512];
		snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			continue;
		ssize_t got = read(fd, buf, sizeof buf - 1);
		close(fd);
		if (got <= 0)
			continue;
		buf[got] = '\0';
		// After the name's ')': state, ppid, pgrp.
		char *p = strrchr(buf, ')');
		char state;
		int ppid, pgrp;
		if (p != nullptr && sscanf(p + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
		    state != 'Z')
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
