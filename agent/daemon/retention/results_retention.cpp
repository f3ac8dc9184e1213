/*
 * Applies the two bounds on finished result streams, by age and by total size, and logs what came
 * of it. Both entry points open the folder, hand its descriptor and their ledger to the pass,
 * close it, then log a count line followed by the run ids. A failure is logged and returned as 0,
 * so the caller cannot tell it from a pass that removed nothing.
 */
#include "results_retention.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "age_bound.h"
#include "agent_config.h"
#include "agent_log.h"
#include "removed_runs.h"
#include "size_bound.h"

namespace {

// The results folder opened for a pass through its streams: -1 when there is
// nothing to do, because it does not exist or cannot be used (said in the
// log after not_done, what the pass then does not do).
int open_for_pass(const char *folder, const char *not_done)
{
	struct stat st;
	// A folder that does not exist holds nothing to remove, so this case is not logged. Any other
	// lstat error goes on to the open below, which reports its own reason.
	if (lstat(folder, &st) == -1 && errno == ENOENT)
		return -1;
	char err[512];
	int fd = agent_config_open_folder(folder, err, sizeof err);
	if (fd == -1)
		agent_log("%s: %s", not_done, err);
	return fd;
}

// The runs a pass removed, after its count line.
void log_removed_runs(const struct removed_runs *runs)
{
	char line[RESULTS_NAMED_LINE_MAX];
	if (removed_runs_line(runs, line, sizeof line) > 0)
		agent_log("%s", line);
}

const char *streams_word(unsigned count)
{
	return count == 1 ? "stream" : "streams";
}

// The folder arrives as the untyped arg of age_not_removed, hence the cast.
void log_not_removed(const void *folder, const char *name, const char *why)
{
	agent_log("result stream %s/%s not removed: %s", (const char *)folder, name, why);
}

}  // namespace

int results_expire(const char *folder, unsigned keep_days, const char *running_id, time_t now,
		   struct pass_ledger *ledger)
{
	if (keep_days == 0)
		return 0;
	int fd = open_for_pass(folder, "result streams not expired");
	if (fd == -1) {
		// The pass did not get to see the folder, so the old figures are dropped and the next
		// start reads it in full.
		pass_ledger_clear(ledger);
		return 0;
	}
	struct age_outcome out;
	// With keep_days 3 and now 1000000, the cut-off is 1000000 - 259200 = 740800.
	time_t oldest = now - (time_t)keep_days * 86400;
	int rc = results_age_at_start(fd, oldest, running_id, now, ledger, log_not_removed, folder, &out);
	close(fd);
	if (rc == -1) {
		agent_log("result streams not expired: %s: %s", folder, out.failure);
		return 0;
	}
	if (out.removed > 0) {
		agent_log("%u result %s older than %u %s removed from %s", out.removed, streams_word(out.removed),
			  keep_days, keep_days == 1 ? "day" : "days", folder);
		log_removed_runs(&out.runs);
	}
	return (int)out.removed;
}

int results_keep_within(const char *folder, unsigned long keep_mb, const char *running_id, time_t now,
			struct pass_ledger *ledger)
{
	if (keep_mb == 0)
		return 0;
	char not_done[96];
	snprintf(not_done, sizeof not_done, "result streams not kept within results_keep_mb %lu", keep_mb);
	int fd = open_for_pass(folder, not_done);
	if (fd == -1) {
		pass_ledger_clear(ledger);
		return 0;
	}
	struct bound_outcome out;
	// The cast comes before the multiplication: 4096 MiB is 2^32 bytes, which would wrap to 0 in a
	// 32-bit unsigned long.
	int rc = results_bound_at_start(fd, (unsigned long long)keep_mb * 1024 * 1024, running_id, now, ledger,
					&out);
	close(fd);
	if (rc == -1) {
		agent_log("%s: %s: %s", not_done, folder, out.failure);
		return 0;
	}
	if (out.removed > 0) {
		// Rounded up to whole KiB: 1025 bytes are shown as 2.
		agent_log("%u result %s (%llu KiB) removed from %s to keep them within results_keep_mb %lu",
			  out.removed, streams_word(out.removed), (out.removed_bytes + 1023) / 1024, folder, keep_mb);
		log_removed_runs(&out.runs);
	}
	// Independent of the count above: a pass may remove some streams and fail on others, and then
	// both lines are logged.
	if (out.failed > 0)
		agent_log("result streams in %s not kept within results_keep_mb %lu: %u not removed: %s", folder,
			  keep_mb, out.failed, out.failure);
	else if (out.failure[0] != '\0')
		agent_log("result streams in %s not kept within results_keep_mb %lu: %s", folder, keep_mb,
			  out.failure);
	return (int)out.removed;
}
