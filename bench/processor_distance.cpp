/*
 * Measures how long a cache line takes to travel between two processors by bouncing a counter
 * between two pinned threads. The caller's thread stores odd numbers, the helper thread answers
 * each with the next even one, and the median of several bursts is returned. The helper works on a
 * Pair on the caller's stack, so it must be told to quit and joined before the function returns.
 */
#include "processor_distance.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

constexpr long kTrips = 20000;
constexpr int kBursts = 5;
// A burst whose other side stops answering (its processor taken by another
// task) gives up after this long.
constexpr double kBurstLimitS = 2.0;

double now_s()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Pair {
	alignas(64) std::atomic<long> ball{0};
	std::atomic<bool> quit{false};
	int cpu = -1;
};

bool pin(pthread_t thread, int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// The other side: gives each odd value back as the next even one.
void *answer(void *arg)
{
	Pair *p = static_cast<Pair *>(arg);
	if (!pin(pthread_self(), p->cpu))
		return nullptr;
	long seen = 0;
	while (!p->quit.load(std::memory_order_relaxed)) {
		long v = p->ball.load(std::memory_order_acquire);
		if (v != seen && (v & 1) != 0) {
			seen = v + 1;
			p->ball.store(seen, std::memory_order_release);
		}
	}
	return nullptr;
}

// One burst from this side; -1 when the other side stopped answering.
double burst(Pair &p)
{
	double start = now_s(), limit = start + kBurstLimitS;
	long base = p.ball.load(std::memory_order_acquire);
	for (long i = 0; i < kTrips; i++) {
		// The counter runs on across bursts: the first serves 1 to 39999 and ends on the answer
		// 40000, so the next starts at 40001. An old answer can thus not pass for a new one.
		long serve = base + 2 * i + 1;
		p.ball.store(serve, std::memory_order_release);
		// The clock is read only once in 65536 spins, to keep its cost out of the measured time.
		for (long spins = 0; p.ball.load(std::memory_order_acquire) != serve + 1; spins++)
			if ((spins & 0xffff) == 0xffff && now_s() > limit)
				return -1;
	}
	return (now_s() - start) * 1e9 / kTrips;
}

}  // namespace

double cache_line_round_trip_ns()
{
	cpu_set_t mask;
	if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2)
		return -1;
	int cpus[2], found = 0;
	for (int c = 0; c < CPU_SETSIZE && found < 2; c++)
		if (CPU_ISSET(c, &mask))
			cpus[found++] = c;

	Pair p;
	p.cpu = cpus[1];
	pthread_t other;
	if (pthread_create(&other, nullptr, answer, &p) != 0)
		return -1;
	std::vector<double> bursts;
	pthread_t self = pthread_self();
	if (pin(self, cpus[0])) {
		for (int b = 0; b < kBursts; b++) {
			double ns = burst(p);
			// A burst that timed out leaves the counter odd, so no further burst is tried and the
			// earlier ones are dropped.
			if (ns < 0) {
				bursts.clear();
				break;
			}
			bursts.push_back(ns);
		}
	}
	p.quit.store(true);
	pthread_join(other, nullptr);
	// Undoes the pinning of the calling thread, which would otherwise stay on one processor.
	sched_setaffinity(0, sizeof mask, &mask);
	if (bursts.empty())
		return -1;
	std::sort(bursts.begin(), bursts.end());
	return bursts[bursts.size() / 2];
}
