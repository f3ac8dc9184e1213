#include "results_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_alive.h"
#include "keyfile.h"
#include "run_view.h"
#include "shown_text.h"

namespace {

// How often a growing stream is read again.
constexpr int kPollMs = 100;

// Wall clock time, because it is set against the time stamps in the stream.
double now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Used for the deadline, so that setting the system clock does not lengthen or shorten a
// --timeout.
double monotonic_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

bool agent_running()
{
	return agent_alive(kiv_keyfile());
}

// The id becomes part of a file name, so '/' and a leading dot are refused to keep the path inside
// the results folder.
bool valid_run_id(const std::string &id)
{
	if (id.empty() || id.size() > 64 || id[0] == '.')
		return false;
	for (char c : id)
		if (!(isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_'))
			return false;
	return true;
}

std::string stream_path(const std::string &id)
{
	return results_folder() + "/" + id + ".jsonl";
}

bool file_exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// What a stream without its end says of its run: "running" while the live
// agent runs it, else one of these (nobody ends it until the next agent
// starts, and what its agent would have written is not known).
const char kRunning[] = "running";
const char kAgentGone[] = "not ended (its agent is gone)";
const char kNotRun[] = "not ended (the agent does not run it)";
// The live agent's records say that the run ended (its newest run, no longer
// going): the stream's end could not be written, a full disk say, and the
// agent's log says why.
const char kEndNotWritten[] = "ended (results incomplete: its end was not written; see the agent's log)";

// "PASS", "FAIL", "did not complete (stopped)" and so on; open: what a run
// without its end is.
std::string verdict(const RunView &v, const char *open = kRunning)
{
	if (!v.ended)
		return open;
	if (v.stopped)
		return "did not complete (stopped)";
	if (v.cut_off)
		return "did not complete (cut off: the agent ended)";
	if (v.incomplete)
		return std::string(v.result == "PASS" || v.result == "FAIL" ? v.result : "no result") +
		       " (results incomplete: lines were not written)";
	return v.result == "PASS" ? "PASS" : "FAIL";
}

// A clock set back during a run can make a difference negative; it is shown as 0.0 s.
std::string seconds_text(double s)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f s", s < 0 ? 0 : s);
	return buf;
}

// The time from one time stamp to another, "" when either is missing (a
// damaged stream): never a time counted from the epoch.
std::string span_text(double from, double to)
{
	return from > 0 && to > 0 ? seconds_text(to - from) : "";
}

int steps_passed(const RunView &v)
{
	int n = 0;
	for (const StepView &s : v.steps)
		if (s.passed)
			n++;
	return n;
}

// Of a stream that lost lines: the tests whose result none of its lines
// gives (the run's result is the agent's, which knew them): those without a
// step, and the steps without a diagnosis or an error of how they ended.
int steps_not_known(const RunView &v)
{
	if (!v.incomplete)
		return 0;
	int n = v.test_count > (int)v.steps.size() ? v.test_count - (int)v.steps.size() : 0;
	for (const StepView &s : v.steps)
		if (!s.passed && s.errors == 0 && !s.end_error && s.status != "SKIP")
			n++;
	return n;
}

void print_summary(FILE *out, const RunView &v, const std::string &id, const char *tail, const char *open = kRunning)
{
	std::string span = span_text(v.start, v.last);
	int not_known = steps_not_known(v);
	std::string unknown = not_known > 0 ? ", " + std::to_string(not_known) + " not known (results not written)" : "";
	fprintf(out, "run %s (%s): %s; %d of %d tests passed%s, %d errors%s%s%s\n", shown(id).c_str(),
		shown(v.name).c_str(), verdict(v, open).c_str(), steps_passed(v), v.test_count, unknown.c_str(),
		v.errors(), span.empty() ? "" : ", ", span.c_str(), tail);
}

// The agent's newest run, as the records on its pid file name it.
struct NamedRun {
	std::string id;
	bool goes = false;	// the agent runs it
};

// False when the agent is down or its records name no newest run: the
// newest stream on disk stands for its run then.
bool named_run(NamedRun &r)
{
	char id[80];
	bool goes;
	if (!agent_running() || !agent_last_run(kiv_keyfile(), id, sizeof id, &goes) || !valid_run_id(id))
		return false;
	r.id = id;
	r.goes = goes;
	return true;
}

// Whether the live agent's records name run id as its newest run, and not as
// the one that goes: it ended, whatever its stream holds.
bool ended_by_records(const std::string &id)
{
	NamedRun r;
	return named_run(r) && r.id == id && !r.goes;
}

// What the stream of run id, read into view, says of a run without its end,
// by the agent's pid file: kRunning only while the live agent's records name
// it as the run that goes. The agent names it before it makes the stream and
// takes the name away only after the stream's end, so a stream read without
// its end before the records are read, and read again after them, ended or
// is nobody's.
const char *open_state(StreamReader &reader, RunView &view, const std::string &id)
{
	if (view.ended)
		return kRunning;
	const char *state = nullptr;
	if (!agent_running())
		state = kAgentGone;
	else if (agent_not_running(kiv_keyfile(), id.c_str()))
		state = ended_by_records(id) ? kEndNotWritten : kNotRun;
	if (state == nullptr)
		return kRunning;
	reader.update(view);
	return state;
}

int wait_status(const RunView &v)
{
	if (v.stopped || v.cut_off)
		return WAIT_INCOMPLETE;
	// A failure is known; a pass is not, without the lines that were lost.
	if (v.incomplete)
		return v.result == "FAIL" ? WAIT_FAILED : WAIT_INCOMPLETE;
	return v.result == "PASS" && v.status == "COMPLETE" ? WAIT_PASS : WAIT_FAILED;
}

void progress(const RunView &v)
{
	const StepView *s = v.current();
	int index = (int)v.steps.size();
	std::string name = s != nullptr ? shown(s->name) : "between tests";
	std::string span = span_text(v.start, now_seconds());
	fprintf(stdout, "\r\033[Ktest %d of %d: %s, %s%s%d errors so far", index, v.test_count, name.c_str(),
		span.c_str(), span.empty() ? "" : ", ", v.errors());
	fflush(stdout);
}

bool parse_seconds(const char *text, double &out)
{
	char *end;
	errno = 0;
	double v = strtod(text, &end);
	// Written as !(v >= 0) so that NaN is refused along with negative numbers. The upper limit,
	// about 115 days, also refuses infinity.
	if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e7)
		return false;
	out = v;
	return true;
}

void say_no_stream(const char *command, const std::string &id, const char *tail)
{
	fprintf(stderr, "kivcmd %s: run %s has no results stream; see the agent's log%s\n", command,
		shown(id).c_str(), tail);
}

// The agent's run r, which has no stream (its start could not be written, or
// the agent writes none): waits while it goes, then says so. The exit status: its result is not known.
template <typename OutOfTime>
int wait_without_stream(const NamedRun &r, double timeout, OutOfTime out_of_time)
{
	bool goes = r.goes;
	while (goes) {
		if (out_of_time()) {
			fprintf(stderr, "kivcmd wait: run %s still going after %g s; it has no results stream\n",
				shown(r.id).c_str(), timeout);
			return WAIT_TIMED_OUT;
		}
		poll(nullptr, 0, kPollMs);
		if (!agent_running()) {
			say_no_stream("wait", r.id, " (the agent is gone, the run did not end)");
			return WAIT_INCOMPLETE;
		}
		NamedRun now;
		goes = named_run(now) && now.id == r.id && now.goes;
	}
	say_no_stream("wait", r.id, "");
	return WAIT_INCOMPLETE;
}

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

int usage_error(const char *command, const char *why)
{
	fprintf(stderr, "kivcmd %s: %s (kivcmd --help shows the commands)\n", command, why);
	return WAIT_USAGE;
}

}  // namespace

int results_wait(int argc, char **argv)
{
	std::string id, after;
	bool after_given = false;	// --after "": the first run there is
	double timeout = -1;
	for (int i = 0; i < argc; i++) {
		std::string word = argv[i];
		if ((word == "--timeout" || word == "--after") && i + 1 < argc) {
			if (word == "--after") {
				after = argv[++i];
				after_given = true;
			}
			else if (!parse_seconds(argv[++i], timeout))
				return usage_error("wait", "--timeout needs a number of seconds");
		} else if (word[0] != '-' && id.empty()) {
			id = word;
		} else {
			return usage_error("wait", ("bad argument: " + word).c_str());
		}
	}
	if ((!id.empty() && !valid_run_id(id)) || (!after.empty() && !valid_run_id(after)))
		return usage_error("wait", "a run id holds letters, digits, '.', '-' and '_' only");
	double until = timeout >= 0 ? monotonic_seconds() + timeout : 0;
	auto out_of_time = [&] { return timeout >= 0 && monotonic_seconds() >= until; };

	std::string folder = results_folder();
	if (id.empty()) {
		// The agent's newest run, or with --after the first one newer than
		// that; the newest stream stands for it when the agent names none.
		for (;;) {
			// The records first: a run they name has had its stream made,
			// or never will.
			NamedRun named;
			bool has_named = named_run(named);
			std::vector<std::string> runs = list_runs(folder);
			std::string found;
			if (!after_given)
				found = has_named ? named.id : runs.empty() ? "" : runs.back();
			else
				for (const std::string &r : runs)
					if (r > after) {
						found = r;
						break;
					}
			if (after_given && found.empty() && has_named && named.id > after)
				found = named.id;
			if (!found.empty()) {
				// Never an older run's stream in the place of one without.
				if (has_named && found == named.id && !file_exists(stream_path(found)))
					return wait_without_stream(named, timeout, out_of_time);
				id = found;
				break;
			}
			if (!after_given || !agent_running()) {
				fprintf(stderr, "kivcmd wait: no run%s%s in %s%s\n", after.empty() ? "" : " after ",
					after.c_str(), folder.c_str(), agent_running() ? "" : " (the agent is not running)");
				return WAIT_NO_RUN;
			}
			if (out_of_time()) {
				fprintf(stderr, "kivcmd wait: no run after %s within %g s\n", after.c_str(), timeout);
				return WAIT_TIMED_OUT;
			}
			poll(nullptr, 0, kPollMs);
		}
	}
	std::string path = stream_path(id);
	if (!file_exists(path)) {
		NamedRun named;
		if (named_run(named) && named.id == id)
			return wait_without_stream(named, timeout, out_of_time);
		fprintf(stderr, "kivcmd wait: no run %s (no %s)\n", shown(id).c_str(), shown(path).c_str());
		return WAIT_NO_RUN;
	}

	bool live = isatty(STDOUT_FILENO) != 0;
	StreamReader reader(path);
	RunView view;
	int not_running = 0;
	auto clear_live_line = [&] {
		if (live)
			fputs("\r\033[K", stdout);
	};
	for (;;) {
		if (!reader.update(view)) {
			fprintf(stderr, "kivcmd wait: %s cannot be read: %s\n", shown(path).c_str(), reader.why().c_str());
			return WAIT_NO_RUN;
		}
		if (view.ended)
			break;
		// Nobody will end the stream: the agent is gone, or it runs another
		// run, or none (an earlier agent left this stream unended) twice in
		// a row.
		// A run that the agent's records say ended did so without its
		// stream's end. The summary says it in the words of
		// "kivcmd results".
		const char *open = kRunning;
		if (!agent_running())
			open = kAgentGone;
		else if ((not_running = agent_not_running(kiv_keyfile(), id.c_str()) ? not_running + 1 : 0) >= 2)
			open = ended_by_records(id) ? kEndNotWritten : kNotRun;
		if (open != kRunning) {
			// What the agent wrote last may have come after the read
			// above: a run that just ended counts as ended.
			reader.update(view);
			if (view.ended)
				break;
			clear_live_line();
			print_summary(stdout, view, id, "", open);
			return WAIT_INCOMPLETE;
		}
		if (out_of_time()) {
			clear_live_line();
			print_summary(stdout, view, id, "");
			fprintf(stderr, "kivcmd wait: run %s still going after %g s\n", shown(id).c_str(), timeout);
			return WAIT_TIMED_OUT;
		}
		if (live)
			progress(view);
		poll(nullptr, 0, kPollMs);
	}
	clear_live_line();
	print_summary(stdout, view, id, "");
	fflush(stdout);
	return wait_status(view);
}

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
