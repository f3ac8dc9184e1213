// The benchmark's table: every figure is measured once in every round, next
// to its floor or peer, and printed as median and range over the rounds.
#ifndef BENCH_TABLE_H
#define BENCH_TABLE_H

#include <string>
#include <vector>

struct Series {
	std::vector<double> values;
	void add(double v) { values.push_back(v); }
	double median() const;
	double low() const;
	double high() const;
};

// One line of the table: the project's figure and its floor, one value of
// each per round, and the goal on their ratio (project / floor).
struct Row {
	std::string figure;
	std::string unit;
	Series project;
	std::string floor_name;
	Series floor;
	Series ratio;		// per round
	double goal = 0;	// ratio at least (higher_better) or at most
	bool higher_better = true;
	void add(double project_value, double floor_value);
};

void print_table(const std::vector<Row> &rows, int rounds);

#endif
