// The deadlines of the runner, and its pauses in which the test's output is
// still read.
#include <limits.h>
#include <poll.h>
#include <time.h>

#include "test_group.h"

namespace runner {

struct timespec deadline_after(unsigned seconds)
{
	struct timespec ts;
	// Monotonic, so a change of the system time moves no deadline; ms_until must read the same
	// clock.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += seconds;
	return ts;
}

int ms_until(const struct timespec *deadline)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond part may be negative: 10.2 s against 9.9 s gives 1000 - 700 = 300.
	long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
		       (deadline->tv_nsec - now.tv_nsec) / 1000000;
	if (ms <= 0)
		return 0;
	return ms > INT_MAX ? INT_MAX : (int)ms;
}

void take_output(struct runner_output *out)
{
	// Once fd is -1, pause_reading only sleeps.
	if (out != nullptr && out->fd >= 0 && out->take(out->arg) == 0)
		out->fd = -1;
}

void pause_reading(struct runner_output *out, int ms)
{
	if (out == nullptr || out->fd < 0) {
		poll(nullptr, 0, ms);
		return;
	}
	struct pollfd pfd = {out->fd, POLLIN, 0};
	// Output or a hangup ends the pause early, so callers recheck their deadline.
	if (poll(&pfd, 1, ms) > 0 && pfd.revents != 0)
		take_output(out);
}

}  // namespace runner
