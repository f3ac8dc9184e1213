/*
 * Finds the result streams in a folder that have no end and has one written for each, up to a
 * bound. The folder walk picks streams by name suffix, skips those that already have an end, and
 * passes on whether the name is that of the cut-off run. That choice sets the symptoms and result
 * of the ending given to stream_end. An ending that cannot be written yet joins the owed ends if
 * there is room.
 */
#include "left_open.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent_log.h"
#include "report_parse.h"
#include "results_folder.h"
#include "run_records.h"
#include "stream_end.h"

namespace {

constexpr size_t kErrMax = 512;
constexpr size_t kNameMax = REPORT_PROGRAM_NAME_MAX + 1;

void end_left_open(int dir_fd, const char *name, bool cut_off)
{
	struct stream_ending e = {};
	if (cut_off) {
		e.step_symptom = "agent-gone";
		e.step_message = "the agent ended while the test ran";
		e.run_symptom = "run-cut-off";
		snprintf(e.run_message, sizeof e.run_message, "%s",
			 "the agent ended before the run did; ended by the next agent");
		e.result = "FAIL";
	} else {
		e.step_symptom = RESULTS_INCOMPLETE;
		e.step_message = RESULTS_STEP_INCOMPLETE;
		e.run_symptom = RESULTS_INCOMPLETE;
		snprintf(e.run_message, sizeof e.run_message, "%s",
			 "the agent could not write the end of this stream; ended by a later agent");
		e.result = "NOT_APPLICABLE";
	}
	// This agent came after the run: its end is the last time the stream
	// holds, not the time this agent got to it.
	e.at_last_time = true;
	char err[kErrMax];
	struct stream_scan scan = {};
	switch (stream_end(dir_fd, name, &e, &scan, err, sizeof err)) {
	case STREAM_HAD_END:
		return;
	case STREAM_NOT_OURS:
		agent_log("results/%s not checked: %s", name, err);
		return;
	case STREAM_NOT_WRITTEN:
		agent_log("results/%s has no end, and it cannot be written yet: %s", name, err);
		// With the owed list full, the stream just stays without an end, as the line above has
		// logged.
		if (!owed_ends_full())
			owed_ends_add(dir_fd, name, &e, 0, "", &scan);
		return;
	case STREAM_ENDED:
		break;
	}
	if (cut_off)
		agent_log("results/%s: the run was cut off by the end of the previous agent; its stream is ended",
			  name);
	else
		agent_log("results/%s had no end: the agent could not write it; its stream is ended", name);
}

}  // namespace

void left_open_end_all(int dir_fd, const char *cut_off_run)
{
	// closedir also closes the descriptor under the stream, so it gets a copy and the caller's
	// dir_fd stays open.
	int fd = dup(dir_fd);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		if (fd != -1)
			close(fd);
		agent_log("results folder not read: %s", strerror(errno));
		return;
	}
	// Left empty when no run was cut off: it then equals no name that passes the suffix test.
	char cut_off_name[kNameMax] = "";
	if (cut_off_run[0] != '\0')
		snprintf(cut_off_name, sizeof cut_off_name, "%s%s", cut_off_run, RESULTS_STREAM_SUFFIX);
	const size_t suffix_len = sizeof RESULTS_STREAM_SUFFIX - 1;
	int left_open = 0;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		size_t n = strlen(e->d_name);
		// The length test comes first, since a shorter name would put the comparison before its
		// start.
		if (n <= suffix_len || strcmp(e->d_name + n - suffix_len, RESULTS_STREAM_SUFFIX) != 0 ||
		    e->d_name[0] == '.')
			continue;
		if (stream_has_end(dir_fd, e->d_name))
			continue;
		// Tested after stream_has_end, so finished streams do not use up the bound.
		if (left_open == LEFT_OPEN_MAX) {
			agent_log("results/%s has no end: left for a later agent (more than %d streams without an end)",
				  e->d_name, (int)LEFT_OPEN_MAX);
			continue;
		}
		left_open++;
		end_left_open(dir_fd, e->d_name, strcmp(e->d_name, cut_off_name) == 0);
	}
	closedir(d);
}
