// Measuring whole program runs: wall time and peak memory of one run; and
// what every benchmark reads of its settings and its machine.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

struct RunFigures {
	double wall_ms = 0;
	long peak_kib = 0;	// maximum resident set size
	int status = -1;	// exit status, or -1 when killed
};

// Runs argv[0] (a path) with the given extra environment and folder, its
// output thrown away, and measures it.
RunFigures run_once(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
		    const std::string &cwd = "");

// The processor time all threads of the process have had so far, in
// milliseconds (the scheduler's own count); -1 when it cannot be read.
double process_cpu_ms(pid_t pid);

// BENCH_ROUNDS rounds (at least 5), as scripts/bench.sh takes it;
// default_rounds when it is not set.
int bench_rounds(int default_rounds);

// The machine's load: /proc/loadavg and the processors this process may use.
std::string machine_load();

double median(std::vector<double> values);
double seconds_now();

#endif
