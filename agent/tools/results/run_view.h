// What a reader makes of a run's results stream (RESULTS/RUNID.jsonl): the
// run, its test steps and how each ended. The stream may still grow: a view
// is brought up to date by reading what was appended since.
#ifndef KIV_RUN_VIEW_H
#define KIV_RUN_VIEW_H

#include <sys/types.h>

#include <string>
#include <vector>

struct StepView {
	std::string id, name;
	double start = 0, end = 0;	// seconds since the epoch; end 0 while it runs
	std::string status;		// COMPLETE, ERROR, SKIP; "" while it runs
	std::string how;		// how the test ended, in the agent's words
	bool ran = false;		// the agent wrote how it ended: it was run
	bool exited_zero = false;	// it ended with exit status 0
	int errors = 0;			// FAIL diagnoses: its ERROR and FATAL reports
	std::string first_error;	// the first of them, one line; how it ended is in how
	bool passed = false;		// it has a PASS diagnosis
	bool end_error = false;		// an error names how it ended (signal, exit status, ...)
	bool lines_lost = false;	// its results-incomplete error: the agent wrote its end late
};

struct RunView {
	std::string id, name;
	int test_count = 0;
	double start = 0, last = 0;	// first and latest time stamp
	bool started = false;		// testRunStart seen
	bool ended = false;		// testRunEnd seen
	std::string status, result;	// of testRunEnd
	bool stopped = false;		// ended by a stop request
	bool cut_off = false;		// ended by the next agent after a killed one
	bool incomplete = false;	// lines of it could not be written
	int bad_lines = 0;		// lines that are no JSON object
	std::vector<StepView> steps;

	int errors() const;
	const StepView *current() const;	// the step that runs, or nullptr
};

// The folder of the results streams of the agent named by the key file.
std::string results_folder();

// Run ids with a stream in folder, oldest first.
std::vector<std::string> list_runs(const std::string &folder);

// Opens a stream for reading: a regular file only, never through a link and
// never waiting on one (a FIFO); -1 with why when it is not one.
int open_stream(const std::string &path, std::string *why);

// Reads a stream as it grows.
class StreamReader {
public:
	explicit StreamReader(std::string path) : path_(std::move(path)) {}
	// Reads what was appended; false when the file cannot be read (why()
	// says why).
	bool update(RunView &view);
	const std::string &why() const { return why_; }

private:
	void line(const std::string &text, RunView &view);
	std::string path_;
	std::string why_;
	off_t offset_ = 0;
	std::string partial_;
};

// Seconds since the epoch of an RFC 3339 UTC time stamp, 0 when it is none.
double stamp_seconds(const std::string &stamp);

#endif
