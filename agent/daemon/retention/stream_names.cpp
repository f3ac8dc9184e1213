/*
 * Picks the folder entries a removal pass may take, checking the name before the file's status,
 * and opens the listing.
 */
#include "stream_names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const char kSuffix[] = ".jsonl";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;

bool stream_name(const char *name)
{
	size_t len = strlen(name);
	return name[0] != '.' && len > kSuffixLen && strcmp(name + len - kSuffixLen, kSuffix) == 0;
}

bool running_stream(const char *name, const char *running_id)
{
	size_t id_len = strlen(running_id);
	// The prefix match comes first, so name + id_len lies within name; for id 7-1, 7-1.jsonl
	// matches and 7-12.jsonl does not.
	return id_len > 0 && strncmp(name, running_id, id_len) == 0 && strcmp(name + id_len, kSuffix) == 0;
}

}  // namespace

bool results_removable_stream(int dirfd, const char *name, const char *running_id, struct stat *st)
{
	if (!stream_name(name) || running_stream(name, running_id))
		return false;
	if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == -1)
		return false;
	return S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

DIR *results_list_streams(int dirfd, char *failure, size_t failure_len)
{
	// Opened anew because a dup of dirfd would share its read position; once fdopendir succeeds,
	// the caller's closedir closes this descriptor too.
	int list_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *dir = list_fd == -1 ? nullptr : fdopendir(list_fd);
	if (dir == nullptr) {
		snprintf(failure, failure_len, "%s: %s", list_fd == -1 ? "openat" : "fdopendir", strerror(errno));
		if (list_fd != -1)
			close(list_fd);
	}
	return dir;
}
