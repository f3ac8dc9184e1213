/*
 * Collects one project value and one floor value per round and prints each row as median and
 * range, with a verdict on its goal. Row::add also stores the ratio of the two, and the verdict
 * rests on the median of those ratios, not on the ratio of the medians. With 10/5, 30/10 and 12/12
 * the ratios 2, 3 and 1 give 2, while the medians 12 and 10 would give 1.2.
 */
#include "table.h"

#include <stdio.h>

#include <algorithm>

#include "bench_util.h"

double Series::median() const
{
	return ::median(values);
}

double Series::low() const
{
	return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Series::high() const
{
	return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void Row::add(double project_value, double floor_value)
{
	project.add(project_value);
	floor.add(floor_value);
	ratio.add(floor_value > 0 ? project_value / floor_value : 0);
}

namespace {

std::string figure(const Series &s)
{
	char text[96];
	// The median sets the decimals for all three numbers: 123.4 prints as 123, 45.67 as 45.7 and
	// 5.678 as 5.68.
	int digits = s.median() >= 100 ? 0 : s.median() >= 10 ? 1 : 2;
	snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", digits, s.median(), digits, s.low(), digits, s.high());
	return text;
}

}  // namespace

void print_table(const std::vector<Row> &rows, int rounds)
{
	printf("median (lowest-highest) of %d interleaved rounds; ratio = project / floor, per round\n", rounds);
	printf("%-62s %-24s %-38s %-24s %-17s %s\n", "figure", "project", "floor or peer", "floor", "ratio", "goal");
	for (const Row &r : rows) {
		char goal[32];
		bool met = r.higher_better ? r.ratio.median() >= r.goal : r.ratio.median() <= r.goal;
		snprintf(goal, sizeof goal, "%s %.2f %s", r.higher_better ? ">=" : "<=", r.goal, met ? "met" : "NOT MET");
		if (r.goal == 0)
			snprintf(goal, sizeof goal, "(none)");	// shown for comparison
		char ratio[48];
		snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", r.ratio.median(), r.ratio.low(), r.ratio.high());
		printf("%-62s %-24s %-38s %-24s %-17s %s\n", (r.figure + ", " + r.unit).c_str(),
		       figure(r.project).c_str(), r.floor_name.c_str(), figure(r.floor).c_str(), ratio, goal);
	}
}
