// The control groups of a root program started for a caller. A caller may
// own the groups it runs in (a delegated subtree): a root agent started there
// could be frozen, killed or starved of memory by that caller at any time,
// whoever's run it is serving. The launcher moves itself into init's group of
// each hierarchy before it starts anything.
#include "control_groups.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes of one line read from /proc (a mount's or a group's); a longer line
// is not used.
constexpr size_t kLineMax = 4096;
constexpr size_t kPathMax = 4096;

// One hierarchy line of /proc/PID/cgroup: "id:controllers:path".
struct GroupLine {
	char id[32];
	char controllers[256];
	char path[kPathMax];
};

bool parse_group_line(char *line, GroupLine *g)
{
	line[strcspn(line, "\n")] = '\0';
	char *first = strchr(line, ':');
	char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
	if (second == nullptr || second[1] != '/')
		return false;
	*first = *second = '\0';
	return snprintf(g->id, sizeof g->id, "%s", line) < (int)sizeof g->id &&
	       snprintf(g->controllers, sizeof g->controllers, "%s", first + 1) < (int)sizeof g->controllers &&
	       snprintf(g->path, sizeof g->path, "%s", second + 1) < (int)sizeof g->path;
}

// Init's group in the hierarchy with this id.
bool init_group(const char *id, char *path, size_t pathlen)
{
	FILE *fp = fopen("/proc/1/cgroup", "re");
	if (fp == nullptr)
		return false;
	char line[kLineMax];
	bool found = false;
	GroupLine g;
	while (!found && fgets(line, sizeof line, fp) != nullptr)
		found = parse_group_line(line, &g) && strcmp(g.id, id) == 0 &&
			snprintf(path, pathlen, "%s", g.path) < (int)pathlen;
	fclose(fp);
	return found;
}

// Whether every comma-separated item of want is one of have's.
bool all_options_in(const char *want, const char *have)
{
	char items[256];
	if (snprintf(items, sizeof items, "%s", want) >= (int)sizeof items)
		return false;
	char *save = nullptr;
	for (char *item = strtok_r(items, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
		size_t len = strlen(item);
		bool found = false;
		for (const char *at = have; !found && (at = strstr(at, item)) != nullptr; at += len)
			found = (at == have || at[-1] == ',') && (at[len] == ',' || at[len] == '\0');
		if (!found)
			return false;
	}
	return true;
}

// One line of /proc/self/mountinfo: its root, its mount point, its type and
// its super options. False for a line that is not read (or has an escaped
// name).
bool mount_line(const char *line, char *root, char *point, char *type, char *super)
{
	// id parent dev root mount-point options [optional...] - type source super-options
	const char *dash = strstr(line, " - ");
	if (dash == nullptr || sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2 ||
	    sscanf(dash + 3, "%63s %*s %1023s", type, super) != 2)
		return false;
	return strchr(root, '\\') == nullptr && strchr(point, '\\') == nullptr;
}

// Whether a mount after line number `after` has the same mount point, which
// hides the earlier one.
bool covered(const char *point, int after)
{
	FILE *fp = fopen("/proc/self/mountinfo", "re");
	if (fp == nullptr)
		return true;
	char line[kLineMax], root[kPathMax], other[kPathMax], type[64], super[1024];
	bool hidden = false;
	for (int n = 0; !hidden && fgets(line, sizeof line, fp) != nullptr; n++)
		hidden = n > after && mount_line(line, root, other, type, super) && strcmp(other, point) == 0;
	fclose(fp);
	return hidden;
}

// The folder of the group at path in the hierarchy of this line: under the
// mount of that hierarchy whose root holds the path (a bind of a subtree, as
// in a container, has a root other than "/"), the deepest such root, and only
// where no later mount hides it. False when no mount here shows it.
bool group_folder(const GroupLine &g, const char *path, char *folder, size_t folderlen)
{
	FILE *fp = fopen("/proc/self/mountinfo", "re");
	if (fp == nullptr)
		return false;
	bool unified = g.controllers[0] == '\0';
	char line[kLineMax], root[kPathMax], point[kPathMax], type[64], super[1024];
	size_t best = 0;
	bool found = false;
	for (int n = 0; fgets(line, sizeof line, fp) != nullptr; n++) {
		if (!mount_line(line, root, point, type, super))
			continue;
		if (!(unified ? strcmp(type, "cgroup2") == 0
			      : strcmp(type, "cgroup") == 0 && all_options_in(g.controllers, super)))
			continue;
		size_t root_len = strcmp(root, "/") == 0 ? 0 : strlen(root);
		if (strncmp(path, root, root_len) != 0 || (path[root_len] != '/' && path[root_len] != '\0'))
			continue;
		if ((found && root_len < best) || covered(point, n))
			continue;
		if (snprintf(folder, folderlen, "%s%s", point, path + root_len) >= (int)folderlen)
			continue;
		best = root_len;
		found = true;
	}
	fclose(fp);
	return found;
}

// Calls fn for each hierarchy this process is in, with its group's path there,
// init's path (empty when unknown) and their folders (empty when no mount here
// shows them); false when the list could not be read.
template <typename Fn>
bool each_group(Fn fn)
{
	FILE *fp = fopen("/proc/self/cgroup", "re");
	if (fp == nullptr)
		return false;
	char line[kLineMax];
	GroupLine g;
	char init_path[kPathMax], own[2 * kPathMax], init[2 * kPathMax];
	while (fgets(line, sizeof line, fp) != nullptr) {
		if (!parse_group_line(line, &g))
			continue;
		if (!init_group(g.id, init_path, sizeof init_path))
			init_path[0] = '\0';
		if (!group_folder(g, g.path, own, sizeof own))
			own[0] = '\0';
		if (init_path[0] == '\0' || !group_folder(g, init_path, init, sizeof init))
			init[0] = '\0';
		fn(g, init_path, own, init);
	}
	fclose(fp);
	return true;
}

}  // namespace

void control_groups_join_init(void)
{
	each_group([](const GroupLine &g, const char *init_path, const char *, const char *init) {
		if (init[0] == '\0' || strcmp(g.path, init_path) == 0)
			return;
		char procs[2 * kPathMax + 16];
		if (snprintf(procs, sizeof procs, "%s/cgroup.procs", init) >= (int)sizeof procs)
			return;
		int fd = open(procs, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
		if (fd < 0)
			return;
		// "0" is the writing process, with all its threads.
		ssize_t done = write(fd, "0\n", 2);
		(void)done;
		close(fd);
	});
}

int control_groups_foreign(char *why, size_t whylen)
{
	int foreign = 0;
	bool listed = each_group([&](const GroupLine &g, const char *init_path, const char *own, const char *) {
		if (foreign || strcmp(g.path, init_path) == 0)
			return;	// init's own group
		// A group that cannot be looked at here counts as a user's.
		struct stat st;
		if (own[0] == '\0' || stat(own, &st) != 0) {
			foreign = 1;
			snprintf(why, whylen, "in control group %s (hierarchy %s), which cannot be checked here: %s", g.path,
				 g.id, own[0] == '\0' ? "no mount shows it" : strerror(errno));
		} else if (st.st_uid != 0) {
			foreign = 1;
			snprintf(why, whylen, "in control group %s (hierarchy %s), which uid %u owns", g.path, g.id,
				 (unsigned)st.st_uid);
		}
	});
	if (!listed) {
		snprintf(why, whylen, "its control groups cannot be read: /proc/self/cgroup: %s", strerror(errno));
		return 1;
	}
	return foreign;
}
