#include "results_commands.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_alive.h"
#include "keyfile.h"
#include "run_summary.h"
#include "run_view.h"
#include "shown_text.h"

using namespace summary;

namespace {

// How often a growing stream is read again.
constexpr int kPollMs = 100;

double now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double monotonic_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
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
	if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e7)
		return false;
	out = v;
	return true;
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
