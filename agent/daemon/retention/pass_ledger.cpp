#include "pass_ledger.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <limits>

#include "stream_names.h"

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_folder(const struct pass_ledger *l, const struct stat *st)
{
	return st->st_dev == l->dev && st->st_ino == l->ino;
}

}  // namespace

void pass_ledger_clear(struct pass_ledger *l)
{
	l->known = false;
	l->changed = {0, 0};
	l->starts = 0;
	l->bytes = 0;
	l->oldest = std::numeric_limits<time_t>::max();
	l->running[0] = '\0';
}

bool pass_ledger_current(struct pass_ledger *l, const struct stat *folder, int dirfd, const char *running_id,
			 time_t now)
{
	if (!l->known || folder == nullptr || !same_folder(l, folder))
		return false;
	// A stream added, removed or renamed by other means since.
	if (!same_time(folder->st_mtim, l->changed))
		return false;
	if (now < l->at || now - l->at >= PASS_LEDGER_SECONDS || ++l->starts >= PASS_LEDGER_STARTS)
		return false;
	if (l->running[0] == '\0' || strcmp(l->running, running_id) == 0)
		return true;
	// The run that was left out has ended: its stream counts as any other.
	char name[NAME_MAX + 1];
	struct stat st;
	if (snprintf(name, sizeof name, "%s.jsonl", l->running) < (int)sizeof name &&
	    results_removable_stream(dirfd, name, running_id, &st)) {
		l->bytes += (unsigned long long)st.st_blocks * 512;
		if (st.st_mtime < l->oldest)
			l->oldest = st.st_mtime;
	}
	// Fits: it was checked when it was taken.
	snprintf(l->running, sizeof l->running, "%s", running_id);
	return true;
}

void pass_ledger_found(struct pass_ledger *l, const struct stat *before, int dirfd, const char *running_id,
		       time_t now, bool removed, unsigned long long bytes, time_t oldest)
{
	pass_ledger_clear(l);
	struct stat after;
	// A run id too long to keep would be lost at the next start: every
	// start then makes a full pass.
	if (fstat(dirfd, &after) == -1 || strlen(running_id) >= sizeof l->running)
		return;
	l->known = true;
	l->dev = after.st_dev;
	l->ino = after.st_ino;
	// With no stream removed, the folder as the pass found it: a change by
	// others while it read has the next start read again. With some, the
	// folder as the pass left it; a change by others while it removed them
	// goes unseen, as one in the same tick does.
	l->changed = removed ? after.st_mtim : before->st_mtim;
	l->at = now;
	l->bytes = bytes;
	l->oldest = oldest;
	snprintf(l->running, sizeof l->running, "%s", running_id);
}

void pass_ledger_own_change(struct pass_ledger *l, const struct stat *before, const struct stat *after)
{
	if (l->known && same_folder(l, before) && same_folder(l, after) && same_time(before->st_mtim, l->changed))
		l->changed = after->st_mtim;
}
