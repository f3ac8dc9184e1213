/*
 * What the last full pass of one bound over the results folder found, kept
 * so that a run's start need not read the whole folder again: the space the
 * counted streams took after it and the oldest last change among them, grown
 * at each start by the stream that ran at the one before (finished by now,
 * the agent's own), looked at alone.
 *
 * It also keeps the folder's last change (its mtime) as the agent left it:
 * after the pass, and after each change the agent makes itself (a run's new
 * stream, told with pass_ledger_own_change). A stream added, removed or
 * renamed by other means changes the folder's mtime, and the next start reads
 * the folder in full. Timestamps are coarse (a clock tick of the kernel): a
 * change by others in the same tick as the agent's own leaves the mtime as
 * the ledger knows it and goes unseen, and so does a stream grown in place;
 * for those a full pass is due again at the latest PASS_LEDGER_STARTS starts
 * or PASS_LEDGER_SECONDS after the last. It is due at once when the folder
 * is another (its device or inode) or the clock went back.
 */
#ifndef DIAGMOND_PASS_LEDGER_H
#define DIAGMOND_PASS_LEDGER_H

#include <limits.h>
#include <stdbool.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#define PASS_LEDGER_STARTS 64
#define PASS_LEDGER_SECONDS 600

struct pass_ledger {
	bool known;			/* false: the next pass is a full one */
	dev_t dev;			/* the folder the last full pass read */
	ino_t ino;
	struct timespec changed;	/* its mtime after the agent's last own change */
	time_t at;			/* when, by the clock of the caller's now */
	unsigned starts;		/* starts since */
	unsigned long long bytes;	/* space of the counted streams */
	time_t oldest;			/* their oldest last change (none: the latest time_t) */
	char running[NAME_MAX + 1];	/* the run id left out at the last start ("" : none) */
};

/* No full pass made yet: the next one is due. */
void pass_ledger_clear(struct pass_ledger *l);

/*
 * At a start whose run is running_id ("" : none), before a pass over the
 * folder dirfd at now; folder is its status as the start found it (nullptr:
 * it could not be had). Counts the stream of the last start's run, when that
 * was another. True when the ledger still stands for the folder; false when
 * a full pass is due whatever it holds.
 */
bool pass_ledger_current(struct pass_ledger *l, const struct stat *folder, int dirfd, const char *running_id,
			 time_t now);

/* After a full pass over dirfd at now that left out running_id, begun on the
 * folder as before says: the streams it counted take bytes, the oldest last
 * changed at oldest; removed: the pass itself removed streams. */
void pass_ledger_found(struct pass_ledger *l, const struct stat *before, int dirfd, const char *running_id,
		       time_t now, bool removed, unsigned long long bytes, time_t oldest);

/* The agent changed the folder itself (made a run's stream in it): before
 * and after are the folder's status just before and just after. When no one
 * else had changed it since the ledger's last look, the change is the
 * ledger's own; otherwise the next start still reads the folder. */
void pass_ledger_own_change(struct pass_ledger *l, const struct stat *before, const struct stat *after);

#endif
