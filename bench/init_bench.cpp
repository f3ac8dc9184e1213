// Figures of a test program's start and end: the wall time and peak memory of
// test_init plus test_end, with the program's and the library's message files
// present, next to a program that only starts and exits.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "keyfile.h"
#include "test_support.h"

namespace {

constexpr int kRuns = 60;

struct Figures {
	double median_ms;
	long peak_kib;
	int failures;
};

Figures measure(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	std::vector<double> wall;
	long peak = 0;
	int failures = 0;
	for (int i = 0; i < kRuns + 3; i++) {
		RunFigures f = run_once(argv, env);
		failures += f.status != 0;
		if (i < 3)
			continue;
		wall.push_back(f.wall_ms);
		peak = std::max(peak, f.peak_kib);
	}
	return {median(wall), peak, failures};
}

}  // namespace

int main()
{
	ts::SuiteCopy suite;
	suite.add_program(NULLTEST, "nulltest");
	suite.add_catalogue("nulltest", "$set 1\n1 nothing\n");
	ts::KeyFile keyfile;
	std::vector<std::string> env = {keyfile.env()};

	Figures test = measure({suite.program("nulltest")}, env);
	Figures bare = measure({BARE_PROGRAM}, env);
	printf("test_init + test_end (both message files present), median of %d: %.2f ms, peak %ld KiB\n", kRuns,
	       test.median_ms, test.peak_kib);
	printf("bare program that starts and exits:                   %.2f ms, peak %ld KiB\n", bare.median_ms,
	       bare.peak_kib);
	printf("difference: %.2f ms, %ld KiB\n", test.median_ms - bare.median_ms, test.peak_kib - bare.peak_kib);
	return test.failures + bare.failures ? 1 : 0;
}
