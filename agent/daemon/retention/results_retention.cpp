/*
 * Walks the folder through one descriptor and unlinks streams last changed before a cutoff fixed
 * once from now. Names are filtered first, then each entry's own metadata; an entry that fails a
 * call is skipped and the scan goes on.
 */
#include "results_retention.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_config.h"
#include "agent_log.h"

namespace {

const char kSuffix[] = ".jsonl";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;

bool stream_name(const char *name)
{
	size_t len = strlen(name);
	// The length test comes before the subtraction, which would otherwise point ahead of the name.
	return name[0] != '.' && len > kSuffixLen && strcmp(name + len - kSuffixLen, kSuffix) == 0;
}

bool is_running(const char *name, const char *running_id)
{
	size_t id_len = strlen(running_id);
	// Prefix and remainder must both match: id "a.1" protects "a.1.jsonl" but not "a.12.jsonl"; an
	// empty id protects nothing.
	return id_len > 0 && strncmp(name, running_id, id_len) == 0 && strcmp(name + id_len, kSuffix) == 0;
}

}  // namespace

int results_expire(const char *folder, unsigned keep_days, const char *running_id, time_t now)
{
	if (keep_days == 0)
		return 0;
	struct stat st;
	if (lstat(folder, &st) == -1 && errno == ENOENT)
		return 0;
	char err[512];
	int fd = agent_config_open_folder(folder, err, sizeof err);
	if (fd == -1) {
		agent_log("result streams not expired: %s", err);
		return 0;
	}
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		agent_log("result streams not expired: fdopendir %s: %s", folder, strerror(errno));
		close(fd);
		return 0;
	}
	// For keep_days 7 the cutoff is 604800 seconds before now; a stream changed exactly then is
	// kept.
	time_t oldest = now - (time_t)keep_days * 86400;
	int removed = 0;
	for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
		if (!stream_name(e->d_name) || is_running(e->d_name, running_id))
			continue;
		if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1)
			continue;
		if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_mtime >= oldest)
			continue;
		if (unlinkat(fd, e->d_name, 0) == -1) {
			agent_log("result stream %s/%s not removed: unlinkat: %s", folder, e->d_name, strerror(errno));
			continue;
		}
		removed++;
	}
	// Closes fd too, which dir has owned since fdopendir.
	closedir(dir);
	if (removed > 0)
		agent_log("%d result streams older than %u days removed from %s", removed, keep_days, folder);
	return removed;
}
