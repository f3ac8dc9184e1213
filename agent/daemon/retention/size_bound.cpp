#include "size_bound.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "stream_names.h"
#include "stream_removal.h"

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;
constexpr size_t kFirstEntries = 256;

struct stream_entry {
	struct timespec changed;
	unsigned long long bytes;
	dev_t dev;		// the file that was weighed, for the removal
	ino_t ino;
	char name[NAME_MAX + 1];
};

// Older first: by last change, then by name.
bool older(const stream_entry &a, const stream_entry &b)
{
	if (a.changed.tv_sec != b.changed.tv_sec)
		return a.changed.tv_sec < b.changed.tv_sec;
	if (a.changed.tv_nsec != b.changed.tv_nsec)
		return a.changed.tv_nsec < b.changed.tv_nsec;
	return strcmp(a.name, b.name) < 0;
}

// The oldest RESULTS_BOUND_PASS_MAX streams seen, as a heap whose top is the
// newest of them, so that an older one found later takes its place. Its own
// mapping: the C library would keep a freed block this large (its threshold
// for mapping grows with every mapping freed) and the agent's size with it.
struct oldest_streams {
	stream_entry *entries = nullptr;
	size_t count = 0, room = 0;
	const char *failed_call = nullptr;	// the call that could not give it room, and its error
	int failed_errno = 0;

	~oldest_streams()
	{
		if (entries != nullptr)
			munmap(entries, room * sizeof *entries);
	}

	// False when the memory for it cannot be had (it is not counted).
	bool add(const stream_entry &e)
	{
		if (count == RESULTS_BOUND_PASS_MAX) {
			if (!older(e, entries[0]))
				return true;
			std::pop_heap(entries, entries + count, older);
			entries[count - 1] = e;
			std::push_heap(entries, entries + count, older);
			return true;
		}
		if (count == room) {
			size_t more = room == 0 ? kFirstEntries : std::min(room * 2, (size_t)RESULTS_BOUND_PASS_MAX);
			void *grown = entries == nullptr
					      ? mmap(nullptr, more * sizeof *entries, PROT_READ | PROT_WRITE,
						     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
					      : mremap(entries, room * sizeof *entries, more * sizeof *entries,
						       MREMAP_MAYMOVE);
			if (grown == MAP_FAILED) {
				failed_call = entries == nullptr ? "mmap" : "mremap";
				failed_errno = errno;
				return false;
			}
			entries = (stream_entry *)grown;
			room = more;
		}
		entries[count++] = e;
		std::push_heap(entries, entries + count, older);
		return true;
	}
};

}  // namespace

unsigned long results_default_keep_mb(const char *folder)
{
	// How it was worked out is not wanted here, but is made in full.
	char how[512];
	return results_default_keep_mb_how(folder, how, sizeof how);
}

unsigned long results_default_keep_mb_how(const char *folder, char *how, size_t howlen)
{
	int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		snprintf(how, howlen, "the most: open %s: %s", folder, strerror(errno));
		return RESULTS_DEFAULT_KEEP_MB_MAX;
	}
	struct statvfs vfs;
	int rc = fstatvfs(fd, &vfs);
	int err = errno;
	close(fd);
	if (rc == -1) {
		snprintf(how, howlen, "the most: fstatvfs %s: %s", folder, strerror(err));
		return RESULTS_DEFAULT_KEEP_MB_MAX;
	}
	unsigned long long tenth_mb = (unsigned long long)vfs.f_blocks * vfs.f_frsize / 10 / kMiB;
	if (tenth_mb < 1)
		snprintf(how, howlen, "a tenth of the file system, at least 1");
	else if (tenth_mb > RESULTS_DEFAULT_KEEP_MB_MAX)
		snprintf(how, howlen, "a tenth of the file system, at most %lu", RESULTS_DEFAULT_KEEP_MB_MAX);
	else
		snprintf(how, howlen, "a tenth of the file system");
	return (unsigned long)std::max(1ULL, std::min(tenth_mb, (unsigned long long)RESULTS_DEFAULT_KEEP_MB_MAX));
}

int results_bound_pass(int dirfd, unsigned long long bound_bytes, const char *running_id,
		       struct bound_outcome *out)
{
	out->removed = 0;
	removed_runs_clear(&out->runs);
	out->removed_bytes = out->kept_bytes = 0;
	out->failed = 0;
	out->failure[0] = '\0';
	out->read = true;
	DIR *dir = results_list_streams(dirfd, out->failure, sizeof out->failure);
	if (dir == nullptr)
		return -1;
	oldest_streams oldest;
	unsigned long long total = 0;
	bool all_held = true;
	struct stat st;
	for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
		if (!results_removable_stream(dirfd, e->d_name, running_id, &st))
			continue;
		stream_entry entry;
		entry.changed = st.st_mtim;
		entry.bytes = (unsigned long long)st.st_blocks * 512;
		entry.dev = st.st_dev;
		entry.ino = st.st_ino;
		snprintf(entry.name, sizeof entry.name, "%s", e->d_name);
		total += entry.bytes;
		if (!oldest.add(entry))
			all_held = false;
	}
	closedir(dir);
	if (!all_held && total > bound_bytes)
		snprintf(out->failure, sizeof out->failure, "%s (streams weighed): %s", oldest.failed_call,
			 strerror(oldest.failed_errno));

	std::sort_heap(oldest.entries, oldest.entries + oldest.count, older);
	for (size_t i = 0; i < oldest.count && total > bound_bytes; i++) {
		const stream_entry &e = oldest.entries[i];
		char err[RESULTS_REMOVE_ERR_MAX];
		if (results_remove_stream(dirfd, e.name, e.dev, e.ino, err, sizeof err) == -1) {
			// One that went meanwhile takes no room either.
			if (errno == ENOENT)
				total -= e.bytes;
			else if (out->failed++ == 0)
				snprintf(out->failure, sizeof out->failure, "removing %s: %s", e.name, err);
			continue;
		}
		total -= e.bytes;
		out->removed++;
		removed_runs_add(&out->runs, e.name);
		out->removed_bytes += e.bytes;
	}
	out->kept_bytes = total;
	return 0;
}

int results_bound_at_start(int dirfd, unsigned long long bound_bytes, const char *running_id, time_t now,
			   struct pass_ledger *ledger, struct bound_outcome *out)
{
	struct stat folder;
	bool looked = fstat(dirfd, &folder) == 0;
	if (pass_ledger_current(ledger, looked ? &folder : nullptr, dirfd, running_id, now) &&
	    ledger->bytes <= bound_bytes) {
		out->removed = 0;
		removed_runs_clear(&out->runs);
		out->removed_bytes = 0;
		out->kept_bytes = ledger->bytes;
		out->failed = 0;
		out->failure[0] = '\0';
		out->read = false;
		return 0;
	}
	int rc = results_bound_pass(dirfd, bound_bytes, running_id, out);
	if (rc == -1 || !looked)
		pass_ledger_clear(ledger);
	else
		pass_ledger_found(ledger, &folder, dirfd, running_id, now, out->removed > 0, out->kept_bytes,
				  std::numeric_limits<time_t>::max());
	return rc;
}
