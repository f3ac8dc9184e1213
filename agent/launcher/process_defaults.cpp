#include "process_defaults.h"

#include "control_groups.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's timer slack for a process nobody changed it for, in ns.
constexpr unsigned long kDefaultTimerSlackNs = 50000;
// ioprio_set's "who" for one process, and the priority that follows the
// nice value (no class of its own).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioNone = 0;
// Open files the agent is given at the least (or init's own, when fewer).
constexpr rlim_t kLeastOpenFiles = 1024;

const char *const kLimitNames[RLIM_NLIMITS] = {
	"cpu time", "file size", "data", "stack", "core file size", "resident set", "processes", "open files",
	"locked memory", "address space", "file locks", "pending signals", "message queue bytes", "nice",
	"real-time priority", "real-time timeout",
};

const char *limit_name(int resource)
{
	return resource >= 0 && resource < RLIM_NLIMITS && kLimitNames[resource] != nullptr ? kLimitNames[resource]
											     : "limit";
}

void restore_limits()
{
	for (int r = 0; r < RLIM_NLIMITS; r++) {
		struct rlimit def, now;
		if (prlimit(1, (__rlimit_resource)r, nullptr, &def) != 0 || getrlimit((__rlimit_resource)r, &now) != 0)
			continue;
		if ((now.rlim_cur == def.rlim_cur && now.rlim_max == def.rlim_max) ||
		    setrlimit((__rlimit_resource)r, &def) == 0)
			continue;
		struct rlimit best = {def.rlim_cur, now.rlim_max};
		if (best.rlim_cur > now.rlim_max)
			best.rlim_cur = now.rlim_max;
		setrlimit((__rlimit_resource)r, &best);
	}
}

// A caller's processor set, scheduling class, nice value and I/O priority
// would otherwise reach the agent and every test it runs for anyone: a
// processor test would test only the processors left to it.
void restore_scheduling()
{
	cpu_set_t every;
	CPU_ZERO(&every);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		CPU_SET(cpu, &every);
	sched_setaffinity(0, sizeof every, &every);	// the kernel keeps the processors that exist
	struct sched_param ordinary;
	memset(&ordinary, 0, sizeof ordinary);
	sched_setscheduler(0, SCHED_OTHER, &ordinary);
	setpriority(PRIO_PROCESS, 0, 0);
	syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioNone);
	prctl(PR_SET_TIMERSLACK, kDefaultTimerSlackNs, 0, 0, 0);
	int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd >= 0) {
		// Lowering it back needs CAP_SYS_RESOURCE; without, it stays.
		ssize_t done = write(fd, "0\n", 2);
		(void)done;
		close(fd);
	}
}

}  // namespace

void process_defaults_restore(void)
{
	restore_limits();
	restore_scheduling();
	control_groups_join_init();
}

int process_defaults_limit_lowered(char *why, size_t whylen)
{
	// Processor time and file size: a finite hard limit would have the
	// agent killed, or its log and results cut, once it is reached. Open
	// files: too few for the agent to run tests.
	const int unbounded[] = {RLIMIT_CPU, RLIMIT_FSIZE};
	for (int r : unbounded) {
		struct rlimit def, now;
		if (prlimit(1, (__rlimit_resource)r, nullptr, &def) != 0 || getrlimit((__rlimit_resource)r, &now) != 0)
			continue;
		if (def.rlim_max == RLIM_INFINITY && now.rlim_max != RLIM_INFINITY) {
			snprintf(why, whylen, "%s limited to %llu (unlimited for the system)", limit_name(r),
				 (unsigned long long)now.rlim_max);
			return 1;
		}
	}
	struct rlimit def, now;
	if (prlimit(1, RLIMIT_NOFILE, nullptr, &def) == 0 && getrlimit(RLIMIT_NOFILE, &now) == 0) {
		rlim_t wanted = def.rlim_cur < kLeastOpenFiles ? def.rlim_cur : kLeastOpenFiles;
		if (now.rlim_max < wanted) {
			snprintf(why, whylen, "%s limited to %llu (at least %llu wanted)", limit_name(RLIMIT_NOFILE),
				 (unsigned long long)now.rlim_max, (unsigned long long)wanted);
			return 1;
		}
	}
	return 0;
}
