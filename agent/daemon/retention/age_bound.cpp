/*
 * Removes the streams last changed before a cut-off and notes the oldest one left, which lets
 * later starts skip reading the folder. results_age_at_start asks the ledger first and runs
 * results_age_pass only when the ledger no longer stands or holds a stream past the cut-off. What
 * that pass found then refills the ledger.
 */
#include "age_bound.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "stream_names.h"
#include "stream_removal.h"

int results_age_pass(int dirfd, time_t oldest, const char *running_id, age_not_removed *not_removed, const void *arg,
		     struct age_outcome *out)
{
	out->removed = 0;
	removed_runs_clear(&out->runs);
	out->failure[0] = '\0';
	out->oldest_kept = std::numeric_limits<time_t>::max();
	out->read = true;
	DIR *dir = results_list_streams(dirfd, out->failure, sizeof out->failure);
	if (dir == nullptr)
		return -1;
	struct stat st;
	for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
		if (!results_removable_stream(dirfd, e->d_name, running_id, &st))
			continue;
		// A stream changed exactly at the cut-off stays.
		if (st.st_mtime >= oldest) {
			out->oldest_kept = std::min(out->oldest_kept, st.st_mtime);
			continue;
		}
		char err[RESULTS_REMOVE_ERR_MAX];
		if (results_remove_stream(dirfd, e->d_name, st.st_dev, st.st_ino, err, sizeof err) == -1) {
			// One that went meanwhile is not kept; any other is, and is
			// tried again at the next start.
			if (errno != ENOENT)
				out->oldest_kept = std::min(out->oldest_kept, st.st_mtime);
			// Called after errno is tested, since the callback may change it.
			not_removed(arg, e->d_name, err);
			continue;
		}
		out->removed++;
		removed_runs_add(&out->runs, e->d_name);
	}
	closedir(dir);
	return 0;
}

int results_age_at_start(int dirfd, time_t oldest, const char *running_id, time_t now, struct pass_ledger *ledger,
			 age_not_removed *not_removed, const void *arg, struct age_outcome *out)
{
	struct stat folder;
	bool looked = fstat(dirfd, &folder) == 0;
	// The ledger call has to come first: it may lower ledger->oldest by counting the previous
	// run's stream, and the comparison needs that value.
	if (pass_ledger_current(ledger, looked ? &folder : nullptr, dirfd, running_id, now) &&
	    ledger->oldest >= oldest) {
		out->removed = 0;
		removed_runs_clear(&out->runs);
		out->failure[0] = '\0';
		out->oldest_kept = ledger->oldest;
		out->read = false;
		return 0;
	}
	int rc = results_age_pass(dirfd, oldest, running_id, not_removed, arg, out);
	// Without the folder's status from before the pass, the ledger has nothing to compare at the
	// next start.
	if (rc == -1 || !looked)
		pass_ledger_clear(ledger);
	else
		pass_ledger_found(ledger, &folder, dirfd, running_id, now, out->removed > 0, 0, out->oldest_kept);
	return rc;
}
