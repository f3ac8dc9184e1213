#include "scriptrun_stream.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "run_view.h"

namespace {

constexpr int kExitFailed = 1;
// As the kernel cuts a test's line: its program and how it ended.
constexpr int kProgramShown = 60;
constexpr int kHowShown = 96;

}  // namespace

int follow_from_stream(const char *run_id, int from)
{
	std::string path = results_folder() + "/" + run_id + ".jsonl";
	StreamReader reader(path);
	RunView view;
	if (!reader.update(view))
		return -1;
	if (!view.ended) {
		// The agent writes a run's end before it lets the run go: one
		// without is a run whose end was lost (see the agent's log).
		fprintf(stderr,
			"scriptrun: run %s: the agent no longer knows the run and its results stream %s has no end; "
			"see the agent's log\n",
			run_id, path.c_str());
		return kExitFailed;
	}
	int ran = 0, failed = 0, n = 0;
	for (const StepView &s : view.steps) {
		if (!s.ran)
			continue;
		ran++;
		if (!s.exited_zero)
			failed++;
		if (++n >= from)
			printf("scriptrun: %.*s %.*s\n", kProgramShown, s.name.c_str(), kHowShown, s.how.c_str());
	}
	printf("scriptrun: run ended: %d tests run, %d failed, %d errors reported, run %s\n", ran, failed,
	       view.errors(), run_id);
	if (fflush(stdout) == EOF) {
		fprintf(stderr, "scriptrun: write: %s\n", strerror(errno));
		return kExitFailed;
	}
	if (view.cut_off) {
		fprintf(stderr, "scriptrun: run %s did not complete: the agent ended while it ran\n", run_id);
		return kExitFailed;
	}
	if (view.incomplete) {
		// The counts miss what was not written; only the agent's own
		// verdict over all the tests tells that none failed.
		fprintf(stderr, "scriptrun: run %s: results incomplete: lines were not written; see the agent's log\n",
			run_id);
		return view.result == "PASS" ? 0 : kExitFailed;
	}
	return failed == 0 ? 0 : kExitFailed;
}
