// A request's client, told from a zombie and from a later process that got
// its pid: neither takes the reply, which would otherwise be kept for it.
#include "request_client.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "proc_stat.h"

namespace {

// A process started this many seconds after the request's time is not its
// sender. Wide: the request's time is the wall clock's, which may be set
// while the reply waits, and a pid comes round again only after many others.
constexpr long long kStartSlackS = 60;

// Seconds since the epoch at which a process that started `ticks` clock ticks
// after boot did so: now on the wall clock, less its age on the boot clock
// (which the process's start is counted on). -1 when unknown.
long long started_at(long long ticks)
{
	long per_second = sysconf(_SC_CLK_TCK);
	struct timespec wall, boot;
	if (per_second <= 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
		return -1;
	long long age = (long long)boot.tv_sec - ticks / per_second;
	return (long long)wall.tv_sec - age;
}

}  // namespace

extern "C" int kiv_request_client_alive(const struct kiv_request_id *id)
{
	if (id->pid <= 0 || (kill(id->pid, 0) == -1 && errno == ESRCH))
		return 0;
	struct host_proc_stat st;
	if (host_proc_stat_read(id->pid, &st) != 0)
		return 1;
	if (st.state == 'Z' || st.state == 'X')
		return 0;
	long long started = started_at((long long)st.start_ticks);
	return started < 0 || started <= id->sent + kStartSlackS;
}
