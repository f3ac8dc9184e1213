#include "back_off.h"

#include <stdint.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "api_fork.h"

namespace {

// The process's own sequence; 0 until its first pause. A child of fork
// starts one of its own, or parent and child would pause alike.
uint64_t jitter_state;

uint64_t jitter_seed()
{
	uint64_t seed = 0;
	if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed) {
		// No random bytes yet (early boot): the clock and the pid still
		// differ from one process to the next.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		seed = ((uint64_t)now.tv_sec << 32) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() << 20);
	}
	return seed == 0 ? 1 : seed;
}

// xorshift64*: plenty for spreading pauses, and never 0 once seeded.
uint64_t jitter_next()
{
	if (jitter_state == 0)
		jitter_state = jitter_seed();
	jitter_state ^= jitter_state >> 12;
	jitter_state ^= jitter_state << 25;
	jitter_state ^= jitter_state >> 27;
	return jitter_state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

void back_off_reset_in_child()
{
	jitter_state = 0;
}

int kiv_back_off(int pause_us)
{
	kiv_api_fork_handler_once();
	pause_us = pause_us == 0 ? KIV_BACK_OFF_FIRST_US : pause_us * 2;
	if (pause_us > KIV_BACK_OFF_MAX_US)
		pause_us = KIV_BACK_OFF_MAX_US;
	uint64_t spread = (uint64_t)pause_us + 1;
	usleep((useconds_t)((uint64_t)pause_us / 2 + (jitter_next() >> 32) % spread));
	return pause_us;
}
