#include "keep_bound.h"

#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_config.h"
#include "agent_log.h"
#include "size_bound.h"

namespace {

bool by_default;
unsigned long keep_mb;
// The file system the default was worked out for; unknown when the folder
// could not be looked at then.
bool dev_known;
dev_t dev;

// The file system that holds folder (a mount on it included); false when
// the folder cannot be looked at.
bool folder_dev(const char *folder, dev_t *out)
{
	int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0;
	close(fd);
	if (ok)
		*out = st.st_dev;
	return ok;
}

// The bound in effect, said: a collector reads from it how long a stream
// stays to be fetched.
void work_out(const char *folder)
{
	dev_known = folder_dev(folder, &dev);
	char how[PATH_MAX + 128];
	keep_mb = results_default_keep_mb_how(folder, how, sizeof how);
	agent_log("results_keep_mb %lu (%s)", keep_mb, how);
}

}  // namespace

void keep_bound_start(long setting, const char *folder)
{
	by_default = setting == CONFIG_KEEP_MB_UNSET;
	if (by_default) {
		work_out(folder);
		return;
	}
	keep_mb = (unsigned long)setting;
	agent_log("results_keep_mb %lu (set%s)", keep_mb, keep_mb == 0 ? ": no bound" : "");
}

unsigned long keep_bound_now(const char *folder)
{
	if (!by_default)
		return keep_mb;
	dev_t now = 0;
	bool known = folder_dev(folder, &now);
	if (known != dev_known || (known && now != dev))
		work_out(folder);
	return keep_mb;
}
