// Whole program runs next to small C programs that do the same work: one
// launch with the agent up, one test program's start and end; and the
// command channel's round trip next to a raw 1032-byte ping-pong.
#ifndef BENCH_LAUNCH_FIGURES_H
#define BENCH_LAUNCH_FIGURES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

struct SuiteUnderTest {
	ts::SuiteCopy suite{{"tolvar", "diagmond"}};
	SuiteUnderTest();
};

struct PairFigures {
	double project = -1, floor = -1;	// medians of one round
	long project_peak_kib = 0, floor_peak_kib = 0;
	int failures = 0;
};

// runs launches of tolvar and of the C launch program, alternating, against
// the agent of agent_setting (DIAGMOND_PIDFILE=...), the one kiv_cmd reaches.
PairFigures launch_round(const SuiteUnderTest &s, const std::string &agent_setting, int runs);

// runs start-ups of the smallest library program and of the C start-up
// program, alternating.
PairFigures startup_round(const SuiteUnderTest &s, const std::string &keyfile_setting, int runs);

// A peer that answers every command at once, on a queue of its own.
class EchoPeer {
public:
	EchoPeer();
	~EchoPeer();
	int queue() const { return queue_; }

private:
	ts::KeyFile key_;
	int queue_ = -1;
	pid_t pid_ = -1;
};

// One block of kiv_cmd round trips and one of raw ones, in microseconds.
PairFigures channel_round(const EchoPeer &peer, int trips);

// Waits until the kernel is idle (at most 20 s).
void wait_idle();

#endif
