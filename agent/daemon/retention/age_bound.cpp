#include "age_bound.h"

#include <dirent.h>
#include <sys/stat.h>

#include "stream_names.h"
#include "stream_removal.h"

int results_age_pass(int dirfd, time_t oldest, const char *running_id, age_not_removed *not_removed, const void *arg,
		     struct age_outcome *out)
{
	out->removed = 0;
	removed_runs_clear(&out->runs);
	out->failure[0] = '\0';
	DIR *dir = results_list_streams(dirfd, out->failure, sizeof out->failure);
	if (dir == nullptr)
		return -1;
	struct stat st;
	for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
		if (!results_removable_stream(dirfd, e->d_name, running_id, &st) || st.st_mtime >= oldest)
			continue;
		char err[RESULTS_REMOVE_ERR_MAX];
		if (results_remove_stream(dirfd, e->d_name, st.st_dev, st.st_ino, err, sizeof err) == -1) {
			not_removed(arg, e->d_name, err);
			continue;
		}
		out->removed++;
		removed_runs_add(&out->runs, e->d_name);
	}
	closedir(dir);
	return 0;
}
