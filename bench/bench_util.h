// Measuring whole program runs: wall time and peak memory of one run.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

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

double median(std::vector<double> values);
double seconds_now();

#endif
