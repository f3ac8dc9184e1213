/*
 * Combines two sources about a run: a RunView filled from its results stream, and the agent's pid
 * file, asked through the key file. When the stream has no end, open_state asks the pid file why
 * and picks a state text, which print_summary passes to verdict. The text counts only while the
 * view has no end, so a caller reads the stream into the view before it calls open_state.
 */
#include "run_summary.h"

#include <ctype.h>
#include <unistd.h>

#include "agent_alive.h"
#include "keyfile.h"
#include "results_commands.h"
#include "shown_text.h"

namespace summary {

const char kRunning[] = "running";
const char kAgentGone[] = "not ended (its agent is gone)";
const char kNotRun[] = "not ended (the agent does not run it)";
const char kEndNotWritten[] = "ended (results incomplete: its end was not written; see the agent's log)";

bool agent_running()
{
	return agent_alive(kiv_keyfile());
}

bool valid_run_id(const std::string &id)
{
	// The id becomes a file name in stream_path: with no '/' and no leading '.', it stays one name
	// inside the results folder.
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

namespace {

// "PASS", "FAIL", "did not complete (stopped)" and so on; open: what a run
// without its end is.
std::string verdict(const RunView &v, const char *open)
{
	if (!v.ended)
		return open;
	// The first match wins: a run both stopped and incomplete reads as stopped.
	if (v.stopped)
		return "did not complete (stopped)";
	if (v.cut_off)
		return "did not complete (cut off: the agent ended)";
	if (v.incomplete)
		return std::string(v.result == "PASS" || v.result == "FAIL" ? v.result : "no result") +
		       " (results incomplete: lines were not written)";
	return v.result == "PASS" ? "PASS" : "FAIL";
}

std::string seconds_text(double s)
{
	char buf[32];
	// Stamps that run backwards, after a clock was set back, show as 0.0 s.
	snprintf(buf, sizeof buf, "%.1f s", s < 0 ? 0 : s);
	return buf;
}

}  // namespace

std::string span_text(double from, double to)
{
	return from > 0 && to > 0 ? seconds_text(to - from) : "";
}

namespace {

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
	// With 10 tests, 8 steps and one of those without diagnosis or error, 2 + 1 = 3 are not known.
	int n = v.test_count > (int)v.steps.size() ? v.test_count - (int)v.steps.size() : 0;
	for (const StepView &s : v.steps)
		if (!s.passed && s.errors == 0 && !s.end_error && s.status != "SKIP")
			n++;
	return n;
}

}  // namespace

void print_summary(FILE *out, const RunView &v, const std::string &id, const char *tail, const char *open)
{
	std::string span = span_text(v.start, v.last);
	int not_known = steps_not_known(v);
	std::string unknown = not_known > 0 ? ", " + std::to_string(not_known) + " not known (results not written)" : "";
	fprintf(out, "run %s (%s): %s; %d of %d tests passed%s, %d errors%s%s%s\n", shown(id).c_str(),
		shown(v.name).c_str(), verdict(v, open).c_str(), steps_passed(v), v.test_count, unknown.c_str(),
		v.errors(), span.empty() ? "" : ", ", span.c_str(), tail);
}

bool named_run(NamedRun &r)
{
	char id[80];
	bool goes;
	// id and goes are read only after agent_last_run succeeds, and the id is checked before a
	// caller makes a path of it. On false, r stays as it was.
	if (!agent_running() || !agent_last_run(kiv_keyfile(), id, sizeof id, &goes) || !valid_run_id(id))
		return false;
	r.id = id;
	r.goes = goes;
	return true;
}

bool ended_by_records(const std::string &id)
{
	NamedRun r;
	return named_run(r) && r.id == id && !r.goes;
}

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
	// The end may have been written between the caller's read and the questions above. If this
	// read finds it, view.ended makes verdict ignore the returned state.
	reader.update(view);
	return state;
}

void say_no_stream(const char *command, const std::string &id, const char *tail)
{
	fprintf(stderr, "kivcmd %s: run %s has no results stream; see the agent's log%s\n", command,
		shown(id).c_str(), tail);
}

int usage_error(const char *command, const char *why)
{
	fprintf(stderr, "kivcmd %s: %s (kivcmd --help shows the commands)\n", command, why);
	return WAIT_USAGE;
}

}  // namespace summary
