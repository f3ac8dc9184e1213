// The control groups of a root program started for a caller. A caller may
// own the groups it runs in (a delegated subtree): a root agent started there
// could be frozen, killed or starved of memory by that caller at any time,
// whoever's run it is serving. The launcher moves itself into init's group of
// each hierarchy before it starts anything.
#include "control_groups.h"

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

// Where the hierarchy of this line is mounted with its root at "/" (so that
// a group's path is a folder under the mount): the mount point, or false.
bool hierarchy_mount(const GroupLine &g, char *mount, size_t mountlen)
{
	FILE *fp = fopen("/proc/self/mountinfo", "re");
	if (fp == nullptr)
		return false;
	bool unified = g.controllers[0] == '\0';
	char line[kLineMax];
	bool found = false;
	while (!found && fgets(line, sizeof line, fp) != nullptr) {
		// id parent dev root mount-point options [optional...] - type source super-options
		char root[kPathMax], point[kPathMax], type[64], super[1024];
		const char *dash = strstr(line, " - ");
		if (dash == nullptr || sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2 ||
		    sscanf(dash + 3, "%63s %*s %1023s", type, super) != 2)
			continue;
		if (strcmp(root, "/") != 0 || strchr(point, '\\') != nullptr)
			continue;	// a bind of a subtree, or an escaped name
		found = (unified ? strcmp(type, "cgroup2") == 0
				 : strcmp(type, "cgroup") == 0 && all_options_in(g.controllers, super)) &&
			snprintf(mount, mountlen, "%s", point) < (int)mountlen;
	}
	fclose(fp);
	return found;
}

// Calls fn for each hierarchy this process is in, with the folder of its group
// there and init's folder; false when the list could not be read.
template <typename Fn>
bool each_group(Fn fn)
{
	FILE *fp = fopen("/proc/self/cgroup", "re");
	if (fp == nullptr)
		return false;
	char line[kLineMax];
	GroupLine g;
	char mount[kPathMax], init_path[kPathMax];
	while (fgets(line, sizeof line, fp) != nullptr) {
		if (!parse_group_line(line, &g) || !hierarchy_mount(g, mount, sizeof mount))
			continue;
		char own[2 * kPathMax], init[2 * kPathMax];
		snprintf(own, sizeof own, "%s%s", mount, g.path);
		if (!init_group(g.id, init_path, sizeof init_path))
			init_path[0] = '\0';
		snprintf(init, sizeof init, "%s%s", mount, init_path);
		fn(g, own, init_path[0] != '\0' ? init : nullptr);
	}
	fclose(fp);
	return true;
}

}  // namespace

void control_groups_join_init(void)
{
	each_group([](const GroupLine &g, const char *own, const char *init) {
		if (init == nullptr || strcmp(own, init) == 0)
			return;
		char procs[2 * kPathMax + 16];
		if (snprintf(procs, sizeof procs, "%s/cgroup.procs", init) >= (int)sizeof procs)
			return;
		(void)g;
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
	each_group([&](const GroupLine &g, const char *own, const char *) {
		struct stat st;
		if (foreign || stat(own, &st) != 0 || st.st_uid == 0)
			return;
		foreign = 1;
		snprintf(why, whylen, "in control group %s (hierarchy %s), which uid %u owns", g.path, g.id,
			 (unsigned)st.st_uid);
	});
	return foreign;
}
