#include "process_defaults.h"

#include "control_groups.h"
#include "exec_controls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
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
// Stack the agent and its tests are given at the least (or init's own, when
// less): the usual 8 MiB.
constexpr rlim_t kLeastStack = 8ul << 20;
// set_mempolicy's mode for the system's own policy (numaif.h).
constexpr int kMpolDefault = 0;

// What the agent needs of each limit whose hard value the caller may lower
// and root may not raise back: at least init's soft limit (the one it would
// run with), or least when that is less. The rest cannot harm it: a core
// file size only limits its dumps, the resident set and file locks are not
// enforced, root's locked memory, nice and real-time priority are not
// bounded by their limits.
struct LimitNeed {
	int resource;
	rlim_t least;
};
const LimitNeed kLimitNeeds[] = {
	{RLIMIT_CPU, RLIM_INFINITY},	    // killed once reached
	{RLIMIT_FSIZE, RLIM_INFINITY},	    // its log and results cut
	{RLIMIT_DATA, RLIM_INFINITY},	    // a memory test cannot map its size
	{RLIMIT_AS, RLIM_INFINITY},
	{RLIMIT_RTTIME, RLIM_INFINITY},	    // a real-time test killed
	{RLIMIT_NOFILE, kLeastOpenFiles},   // too few to run tests
	{RLIMIT_STACK, kLeastStack},	    // its tests crash
	{RLIMIT_NPROC, RLIM_INFINITY},	    // counted for all of root's processes:
	{RLIMIT_SIGPENDING, RLIM_INFINITY}, // its forks, queued signals and timers,
	{RLIMIT_MSGQUEUE, RLIM_INFINITY},   // message queues fail
};

const char *const kLimitNames[RLIM_NLIMITS] = {
	"cpu time", "file size", "data", "stack", "core file size", "resident set", "processes", "open files",
	"locked memory", "address space", "file locks", "pending signals", "message queue size", "nice",
	"real-time priority", "real-time timeout",
};

// The unit a limit's figures are in, with its leading blank; "" for counts.
const char *limit_unit(int resource)
{
	switch (resource) {
	case RLIMIT_CPU:
		return " s";
	case RLIMIT_RTTIME:
		return " us";
	case RLIMIT_FSIZE:
	case RLIMIT_DATA:
	case RLIMIT_STACK:
	case RLIMIT_CORE:
	case RLIMIT_RSS:
	case RLIMIT_MEMLOCK:
	case RLIMIT_AS:
	case RLIMIT_MSGQUEUE:
		return " bytes";
	default:
		return "";
	}
}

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

// A caller's personality (another architecture's, an old kernel's release
// in uname), NUMA memory policy (memory from one node only), transparent
// huge pages turned off and the time-stamp counter made to fault: each is
// kept across exec, and would give the agent and every test it runs a
// different machine from the one there is. 0, or -1 with the failing call
// in why.
int restore_machine(char *why, size_t whylen)
{
	if (personality(PER_LINUX) == -1 || personality(0xffffffff) != PER_LINUX) {
		snprintf(why, whylen, "cannot put back the process personality: personality: %s",
			 errno != 0 ? strerror(errno) : "flags kept");
		return -1;
	}
	// Without NUMA support the system has no policy for a caller to set.
	if (syscall(SYS_set_mempolicy, kMpolDefault, nullptr, 0UL) != 0 && errno != ENOSYS) {
		snprintf(why, whylen, "cannot put back the memory policy: set_mempolicy: %s", strerror(errno));
		return -1;
	}
	// EINVAL: a kernel (or, for the counter, an architecture) without the
	// setting, which no caller can then have made.
	if (prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0 && errno != EINVAL) {
		snprintf(why, whylen, "cannot turn transparent huge pages back on: prctl PR_SET_THP_DISABLE: %s",
			 strerror(errno));
		return -1;
	}
#ifdef PR_SET_TSC
	if (prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0) != 0 && errno != EINVAL) {
		snprintf(why, whylen, "cannot let the time-stamp counter be read: prctl PR_SET_TSC: %s", strerror(errno));
		return -1;
	}
#endif
	return 0;
}

// A caller's session keyring (which it owns and may write) would reach the
// agent and every test it runs: a key planted there is found, one a root
// test adds is the caller's to read. The launcher starts an empty session
// keyring of root's; the thread and process keyrings end at exec already.
// 0, or -1 with the failing call in why.
int restore_session_keyring(char *why, size_t whylen)
{
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
		snprintf(why, whylen, "cannot leave the caller's session keyring: keyctl KEYCTL_JOIN_SESSION_KEYRING: %s",
			 strerror(errno));
		return -1;
	}
	return 0;
}

}  // namespace

int process_defaults_restore(char *why, size_t whylen)
{
	restore_limits();
	restore_scheduling();
	control_groups_join_init();
	errno = 0;
	if (restore_machine(why, whylen) != 0 || exec_controls_restore(why, whylen) != 0)
		return -1;
	return restore_session_keyring(why, whylen);
}

int process_defaults_limit_lowered(char *why, size_t whylen)
{
	for (const LimitNeed &need : kLimitNeeds) {
		__rlimit_resource r = (__rlimit_resource)need.resource;
		struct rlimit def, now;
		if (prlimit(1, r, nullptr, &def) != 0) {
			snprintf(why, whylen, "%s limit of the system unknown: prlimit of pid 1: %s", limit_name(r),
				 strerror(errno));
			return 1;
		}
		if (getrlimit(r, &now) != 0) {
			snprintf(why, whylen, "%s limit unknown: getrlimit: %s", limit_name(r), strerror(errno));
			return 1;
		}
		rlim_t wanted = def.rlim_cur < need.least ? def.rlim_cur : need.least;
		if (now.rlim_max >= wanted)
			continue;
		const char *unit = limit_unit(r);
		if (wanted == RLIM_INFINITY)
			snprintf(why, whylen, "hard limit on %s is %llu%s (unlimited for the system)", limit_name(r),
				 (unsigned long long)now.rlim_max, unit);
		else
			snprintf(why, whylen, "hard limit on %s is %llu%s (at least %llu%s wanted)", limit_name(r),
				 (unsigned long long)now.rlim_max, unit, (unsigned long long)wanted, unit);
		return 1;
	}
	return 0;
}
