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
#include "removed_runs.h"
#include "size_bound.h"
#include "stream_names.h"
#include "stream_removal.h"

namespace {

// What open_for_pass gives for a folder that is not there: nothing to do.
constexpr int kNoFolder = -2;

// The results folder opened for a pass through its streams; kNoFolder when it
// does not exist, -1 when it cannot be used (the reason in err).
int open_for_pass(const char *folder, char *err, size_t errlen)
{
	struct stat st;
	if (lstat(folder, &st) == -1 && errno == ENOENT)
		return kNoFolder;
	return agent_config_open_folder(folder, err, errlen);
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

}  // namespace

int results_expire(const char *folder, unsigned keep_days, const char *running_id, time_t now)
{
	if (keep_days == 0)
		return 0;
	char err[512];
	int fd = open_for_pass(folder, err, sizeof err);
	if (fd == kNoFolder)
		return 0;
	if (fd == -1) {
		agent_log("result streams not expired: %s", err);
		return 0;
	}
	struct stat st;
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		agent_log("result streams not expired: fdopendir %s: %s", folder, strerror(errno));
		close(fd);
		return 0;
	}
	time_t oldest = now - (time_t)keep_days * 86400;
	struct removed_runs removed;
	removed_runs_clear(&removed);
	for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
		if (!results_removable_stream(fd, e->d_name, running_id, &st) || st.st_mtime >= oldest)
			continue;
		if (results_remove_stream(fd, e->d_name, st.st_dev, st.st_ino) == -1) {
			agent_log("result stream %s/%s not removed: %s", folder, e->d_name, strerror(errno));
			continue;
		}
		removed_runs_add(&removed, e->d_name);
	}
	closedir(dir);
	if (removed.count > 0) {
		agent_log("%u result %s older than %u %s removed from %s", removed.count,
			  streams_word(removed.count), keep_days, keep_days == 1 ? "day" : "days", folder);
		log_removed_runs(&removed);
	}
	return (int)removed.count;
}

int results_keep_within(const char *folder, unsigned long keep_mb, const char *running_id)
{
	if (keep_mb == 0)
		return 0;
	char err[512];
	int fd = open_for_pass(folder, err, sizeof err);
	if (fd == kNoFolder)
		return 0;
	if (fd == -1) {
		agent_log("result streams not kept within results_keep_mb %lu: %s", keep_mb, err);
		return 0;
	}
	struct bound_outcome out;
	int rc = results_bound_pass(fd, (unsigned long long)keep_mb * 1024 * 1024, running_id, &out);
	close(fd);
	if (rc == -1) {
		agent_log("result streams not kept within results_keep_mb %lu: %s: %s", keep_mb, folder, out.failure);
		return 0;
	}
	if (out.removed > 0) {
		agent_log("%u result %s (%llu KiB) removed from %s to keep them within results_keep_mb %lu",
			  out.removed, streams_word(out.removed), (out.removed_bytes + 1023) / 1024, folder, keep_mb);
		log_removed_runs(&out.runs);
	}
	if (out.failed > 0)
		agent_log("result streams in %s not kept within results_keep_mb %lu: %u not removed: %s", folder,
			  keep_mb, out.failed, out.failure);
	else if (out.failure[0] != '\0')
		agent_log("result streams in %s not kept within results_keep_mb %lu: %s", folder, keep_mb,
			  out.failure);
	return (int)out.removed;
}
