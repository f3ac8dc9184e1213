#include "results_commands.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_summary.h"
#include "run_view.h"
#include "shown_text.h"

using namespace summary;

namespace {

// One test's row of the run table, its texts as shown.
struct TableRow {
	std::string step, test, how, duration, first_error;
	int errors;
};

// The widths of the table's text columns: at least these, else the widest
// cell of the column, up to kCellMax bytes (a longer cell, which no text the
// agent writes makes, keeps its whole text and moves the rest of its row).
constexpr size_t kStepMin = 4, kTestMin = 14, kHowMin = 40;
constexpr size_t kCellMax = 128;

size_t column_width(const std::vector<TableRow> &rows, std::string TableRow::*cell, size_t least)
{
	size_t width = least;
	for (const TableRow &r : rows)
		width = std::max(width, std::min((r.*cell).size(), kCellMax));
	return width;
}

// Prints one row of the table and its line end, without the blanks that
// its padding leaves at its end (a row with no first error, say).
__attribute__((format(printf, 1, 2))) void print_row(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	std::vector<char> row((size_t)n + 1);
	va_start(ap, fmt);
	vsnprintf(row.data(), row.size(), fmt, ap);
	va_end(ap);
	size_t len = (size_t)n;
	while (len > 0 && row[len - 1] == ' ')
		len--;
	fwrite(row.data(), 1, len, stdout);
	fputc('\n', stdout);
}

// The run's tests, one row each: how it ended, its duration, its error count
// and its first error. Every text of the stream is shown escaped; the widths
// count its bytes.
void print_table(const RunView &view, const char *open)
{
	std::vector<TableRow> rows;
	for (const StepView &s : view.steps) {
		std::string how = s.how;
		if (how.empty())
			how = s.lines_lost             ? "results not written"
			      : !s.status.empty()      ? s.status
			      : open == kRunning       ? "running"
			      : open == kEndNotWritten ? "end not written"
			                               : "not ended";
		double end = s.end > 0 ? s.end : view.last;
		std::string duration = s.status == "SKIP" ? "" : span_text(s.start, end);
		if (duration.empty())
			duration = "-";
		rows.push_back({shown(s.id), shown(s.name), shown(how), duration, shown(s.first_error), s.errors});
	}
	int step_w = (int)column_width(rows, &TableRow::step, kStepMin);
	int test_w = (int)column_width(rows, &TableRow::test, kTestMin);
	int how_w = (int)column_width(rows, &TableRow::how, kHowMin);
	print_row("  %-*s %-*s %-*s %9s %6s  %s", step_w, "step", test_w, "test", how_w, "how it ended", "duration",
		  "errors", "first error");
	for (const TableRow &r : rows)
		print_row("  %-*s %-*s %-*s %9s %6d  %s", step_w, r.step.c_str(), test_w, r.test.c_str(), how_w,
			  r.how.c_str(), r.duration.c_str(), r.errors, r.first_error.c_str());
}

}  // namespace

int results_show(int argc, char **argv)
{
	std::string id;
	bool json = false;
	for (int i = 0; i < argc; i++) {
		std::string word = argv[i];
		if (word == "--json")
			json = true;
		else if (word[0] != '-' && id.empty())
			id = word;
		else
			return usage_error("results", ("bad argument: " + word).c_str());
	}
	if (!id.empty() && !valid_run_id(id))
		return usage_error("results", "a run id holds letters, digits, '.', '-' and '_' only");
	if (id.empty()) {
		// The agent's newest run; the newest stream when it names none.
		NamedRun named;
		if (named_run(named)) {
			if (!file_exists(stream_path(named.id))) {
				say_no_stream("results", named.id, "");
				return WAIT_NO_RUN;
			}
			id = named.id;
		}
	}
	if (id.empty()) {
		std::vector<std::string> runs = list_runs(results_folder());
		if (runs.empty()) {
			fprintf(stderr, "kivcmd results: no run in %s\n", results_folder().c_str());
			return WAIT_NO_RUN;
		}
		id = runs.back();
	}
	std::string path = stream_path(id);
	if (json) {
		std::string why;
		int fd = open_stream(path, &why);
		FILE *f = fd == -1 ? nullptr : fdopen(fd, "r");
		if (f == nullptr) {
			if (fd != -1) {
				why = std::string("fdopen: ") + strerror(errno);
				close(fd);
			}
			fprintf(stderr, "kivcmd results: no run %s: %s: %s\n", shown(id).c_str(), shown(path).c_str(),
				why.c_str());
			return WAIT_NO_RUN;
		}
		char buf[65536];
		size_t got;
		while ((got = fread(buf, 1, sizeof buf, f)) > 0)
			fwrite(buf, 1, got, stdout);
		fclose(f);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	StreamReader reader(path);
	RunView view;
	if (!reader.update(view)) {
		fprintf(stderr, "kivcmd results: no run %s: %s: %s\n", shown(id).c_str(), shown(path).c_str(),
			reader.why().c_str());
		return WAIT_NO_RUN;
	}
	const char *open = open_state(reader, view, id);
	printf("run %s: %s\n", shown(id).c_str(), shown(view.name).c_str());
	print_table(view, open);
	print_summary(stdout, view, id, "", open);
	return fflush(stdout) == 0 ? 0 : 1;
}

int results_runs(int argc, char **)
{
	if (argc != 0)
		return usage_error("runs", "takes no arguments");
	for (const std::string &r : list_runs(results_folder()))
		printf("%s\n", shown(r).c_str());
	return fflush(stdout) == 0 ? 0 : 1;
}
