/*
 * Holds the streams whose end could not be written, oldest first, in a fixed array, and tries them
 * again. owed_ends_add fills the array; owed_ends_try hands each entry to stream_end and closes
 * the gaps left by those that are done; the remaining calls settle when a try is made. An entry
 * has its own folder descriptor, which is closed when the entry leaves the array.
 */
#include "owed_ends.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"

namespace {

constexpr size_t kErrMax = 512;
constexpr long kRetryNs = 1000000000L;

struct owed_end {
	int dir_fd;			// the folder it is in, its own descriptor
	char name[NAME_MAX + 1];	// any name the folder can hold, whole
	struct stream_ending ending;
	unsigned long unlogged;		// lost lines the log has not counted yet
	char first_err[kErrMax];
	struct stream_scan scan;	// what the last try read of it
};
struct owed_end owed[OWED_ENDS_MAX];
int owed_count;
struct timespec owed_tried;

}  // namespace

bool owed_ends_full(void)
{
	return owed_count == OWED_ENDS_MAX;
}

bool owed_ends_add(int dir, const char *name, const struct stream_ending *e, unsigned long unlogged,
		   const char *first_err, const struct stream_scan *scan)
{
	// A name cut short would be retried as another file's.
	if (strnlen(name, NAME_MAX + 1) > NAME_MAX) {
		agent_log("results/%.*s... stays without its end until the agent starts again: name longer than %d bytes",
			  NAME_MAX, name, (int)NAME_MAX);
		return false;
	}
	// Duplicated before the oldest entry is pushed out: a failure here costs none of the streams
	// already held.
	int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
	if (fd == -1) {
		agent_log("results/%s stays without its end until the agent starts again: fcntl F_DUPFD_CLOEXEC: %s",
			  name, strerror(errno));
		return false;
	}
	if (owed_count == OWED_ENDS_MAX) {
		agent_log("results/%s stays without its end until the agent starts again", owed[0].name);
		close(owed[0].dir_fd);
		// Moving the rest down keeps them in order of age, so that owed[0] is the oldest the next
		// time too.
		memmove(&owed[0], &owed[1], sizeof owed[0] * (OWED_ENDS_MAX - 1));
		owed_count--;
	}
	struct owed_end *o = &owed[owed_count++];
	o->dir_fd = fd;
	snprintf(o->name, sizeof o->name, "%s", name);
	o->ending = *e;
	o->unlogged = unlogged;
	snprintf(o->first_err, sizeof o->first_err, "%s", first_err);
	o->scan = scan != nullptr ? *scan : stream_scan{};
	return true;
}

void owed_ends_try(void)
{
	// Set on every try, whichever call asked for it: the one-second wait counts from the last one.
	clock_gettime(CLOCK_MONOTONIC, &owed_tried);
	int kept = 0;
	for (int k = 0; k < owed_count; k++) {
		struct owed_end *o = &owed[k];
		char err[kErrMax];
		enum stream_end_rc rc = stream_end(o->dir_fd, o->name, &o->ending, &o->scan, err, sizeof err);
		// Entries kept move down over those that are done: of 0, 1 and 2 with only 1 done, 2 goes
		// to slot 1 and owed_count becomes 2.
		if (rc == STREAM_NOT_WRITTEN) {
			if (kept != k)
				owed[kept] = *o;
			kept++;
			continue;
		}
		close(o->dir_fd);
		if (o->unlogged > 0)
			agent_log("%lu results lines were not written: %s", o->unlogged, o->first_err);
		if (rc == STREAM_ENDED)
			agent_log("results/%s is ended: it is incomplete", o->name);
		else if (rc == STREAM_NOT_OURS)
			agent_log("results/%s not ended: %s", o->name, err);
	}
	owed_count = kept;
}

void owed_ends_try_now_and_then(void)
{
	if (owed_count == 0)
		return;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond part may be negative: from 5.9 s to 7.1 s it is 2000000000 - 800000000 =
	// 1200000000, so a try is due.
	long ns = (long)(now.tv_sec - owed_tried.tv_sec) * 1000000000L + (now.tv_nsec - owed_tried.tv_nsec);
	if (ns >= kRetryNs)
		owed_ends_try();
}

void owed_ends_stop(void)
{
	if (owed_count > 0)
		owed_ends_try();
	// The next agent's end cannot say how many lines this one lost: the log
	// does, now.
	for (int k = 0; k < owed_count; k++) {
		if (owed[k].unlogged > 0)
			agent_log("%lu results lines were not written: %s", owed[k].unlogged, owed[k].first_err);
		agent_log("results/%s has no end: it could not be written as the agent stopped; left for the next agent",
			  owed[k].name);
		close(owed[k].dir_fd);
	}
	owed_count = 0;
}
