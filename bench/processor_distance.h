// How near each other the two processors that the benchmark may use are: the
// time a cache line takes to go from one to the other and back. On a virtual
// machine the host may place them on one core or on two far apart, and move
// them between rounds; the raw msgsnd floor, whose sender and receiver trade
// every record through shared memory, runs much faster when they are near.
#ifndef BENCH_PROCESSOR_DISTANCE_H
#define BENCH_PROCESSOR_DISTANCE_H

// Nanoseconds for one round trip of a cache line between the first two
// processors of this process's mask, the median of a few bursts; -1 when
// fewer than two may be used or the other side did not answer in time.
double cache_line_round_trip_ns();

#endif
