// What the runner's files share: one test runs as the leader of a process
// group of its own, so that a test that overruns its limit is stopped together
// with every process it started. Deadlines are on the monotonic clock.
#ifndef KIV_TEST_GROUP_H
#define KIV_TEST_GROUP_H

#include <sys/types.h>
#include <time.h>

#include "runner.h"

namespace runner {

// A group member that took SIGTERM is looked for this often until the grace
// time ends: nothing tells when the last one goes.
constexpr int kGroupPollMs = 50;

// The time seconds from now.
struct timespec deadline_after(unsigned seconds);

// Milliseconds left until deadline, 0 when it has passed.
int ms_until(const struct timespec *deadline);

// Reads what the test wrote, if anything; the pipe is left alone once it
// has reached its end.
void take_output(struct runner_output *out);

// A pause of ms milliseconds in which the test's output is still read:
// processes that are being stopped must not block on a full pipe.
void pause_reading(struct runner_output *out, int ms);

// Sends sig to group pgid; a group that is gone already is no failure.
void signal_group(pid_t pgid, int sig);

// Processes in group pgid now, from /proc.
int group_members(pid_t pgid);

// Stops what is left of group pgid: SIGTERM, then SIGKILL once the grace
// time is over.
void stop_group(pid_t pgid, struct runner_output *out);

// waitpid for pid, again when a signal interrupts it.
pid_t reap(pid_t pid, int *status);

}  // namespace runner

#endif
