/*
 * Reads the records that an agent left in its pid file and acts on them. recover_previous_agent
 * parses them into a previous, stops unless they are from this boot, then kills the recorded
 * process groups and removes the recorded queues, checking each against the live system first.
 * recorded_run and recorded_last_run change nothing and only report a run id; the latter has its
 * own stricter reader, which also checks the file's owner and mode.
 */
#include "recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "agent_record.h"
#include "run_id.h"

namespace {

constexpr size_t kRecordMax = 4096;
constexpr int kGroupGoneWaitMs = 2000;
constexpr int kGroupPollMs = 20;

struct previous {
	long pid;
	char boot[BOOT_ID_SIZE];
	char run[RUN_ID_SIZE];
	int nqueues;
	struct {
		char name[16];
		unsigned long key;
		int id;
	} queues[AGENT_QUEUES];
	int ngroups;
	struct {
		long pgid;
		unsigned long long start;
	} groups[RECORD_GROUPS_MAX];
};

bool read_records(const char *path, previous *prev)
{
	// Cleared before anything can fail, so a caller that ignores the result still finds empty
	// strings and zero counts.
	memset(prev, 0, sizeof *prev);
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[kRecordMax + 1];
	ssize_t got = read(fd, text, kRecordMax);
	close(fd);
	if (got <= 0)
		return false;
	text[got] = '\0';
	char *save = nullptr;
	bool first = true;
	for (char *line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
		if (first) {
			prev->pid = strtol(line, nullptr, 10);
			first = false;
			continue;
		}
		char word[16];
		if (sscanf(line, "boot %39s", prev->boot) == 1)
			continue;
		if (sscanf(line, "run %47s", prev->run) == 1)
			continue;
		// The key and id are scanned straight into the next free slot. nqueues grows only when all
		// three fields were read, so a half-read line leaves nothing that counts.
		if (prev->nqueues < AGENT_QUEUES &&
		    sscanf(line, "queue %15s %lx %d", word, &prev->queues[prev->nqueues].key,
			   &prev->queues[prev->nqueues].id) == 3) {
			snprintf(prev->queues[prev->nqueues].name, sizeof prev->queues[0].name, "%s", word);
			prev->nqueues++;
			continue;
		}
		// A group id of 0 or 1 must never be kept: killpg(0) would signal the agent's own group,
		// and kill(-1) every process it may signal.
		if (prev->ngroups < RECORD_GROUPS_MAX &&
		    sscanf(line, "group %ld %llu", &prev->groups[prev->ngroups].pgid,
			   &prev->groups[prev->ngroups].start) == 2 &&
		    prev->groups[prev->ngroups].pgid > 1)
			prev->ngroups++;
	}
	// Without a boot id the records cannot be tied to this boot, so they count as none.
	return prev->boot[0] != '\0';
}

bool group_alive(pid_t pgid)
{
	// Signal 0 only probes. EPERM means that the group has members which may not be signalled, so
	// it still lives.
	return kill(-pgid, 0) == 0 || errno == EPERM;
}

// The group is the dead agent's test group: its leader is gone (a group id
// is not given to a new process while the group has members) or is the
// process that was recorded.
bool group_is_recorded_one(pid_t pgid, unsigned long long start)
{
	if (kill(pgid, 0) == -1 && errno == ESRCH)
		return true;
	// A recorded start of 0 proves nothing, so a group whose leader lives is then left alone.
	return start != 0 && process_start_time(pgid) == start;
}

void kill_groups(const previous *prev)
{
	for (int i = 0; i < prev->ngroups; i++) {
		pid_t pgid = (pid_t)prev->groups[i].pgid;
		if (!group_alive(pgid))
			continue;
		if (!group_is_recorded_one(pgid, prev->groups[i].start)) {
			agent_log("process group %d is not the previous agent's test: left alone", (int)pgid);
			continue;
		}
		if (killpg(pgid, SIGKILL) == -1) {
			agent_log("process group %d of the previous agent's test not killed: killpg: %s", (int)pgid,
				  strerror(errno));
			continue;
		}
		agent_log("process group %d of the previous agent's test killed", (int)pgid);
		// The wait is bounded: after 2000 / 20 = 100 pauses the loop goes on to the next group,
		// even if this one still has members.
		for (int waited = 0; group_alive(pgid) && waited < kGroupGoneWaitMs; waited += kGroupPollMs) {
			struct timespec pause = {0, kGroupPollMs * 1000000L};
			nanosleep(&pause, nullptr);
		}
	}
}

void remove_queues(const previous *prev)
{
	for (int i = 0; i < prev->nqueues; i++) {
		const auto &q = prev->queues[i];
		struct msqid_ds ds;
		if (msgctl(q.id, IPC_STAT, &ds) == -1)
			continue;	// gone already, or not ours to see
		// The kernel's key is a signed int. Going through unsigned int keeps a key with its top
		// bit set from being sign-extended to 64 bits, where it would not equal the recorded hex
		// value.
		if ((unsigned long)(unsigned int)ds.msg_perm.__key != q.key || ds.msg_perm.cuid != 0) {
			agent_log("queue %d recorded by the previous agent now belongs to another key or creator: "
				  "left alone",
				  q.id);
			continue;
		}
		if (msgctl(q.id, IPC_RMID, nullptr) == -1)
			agent_log("previous agent's %s queue %d not removed: msgctl IPC_RMID: %s", q.name, q.id,
				  strerror(errno));
		else
			agent_log("previous agent's %s queue %d removed", q.name, q.id);
	}
}

}  // namespace

void recover_previous_agent(const char *path, const char *boot_id)
{
	previous prev;
	if (!read_records(path, &prev))
		return;
	// Process group and queue ids mean nothing after a reboot and may belong to others by now. An
	// unknown current boot id is treated as a different boot.
	if (boot_id[0] == '\0' || strcmp(prev.boot, boot_id) != 0) {
		agent_log("records of the previous agent (pid %ld) are from another boot: nothing of it is left",
			  prev.pid);
		return;
	}
	kill_groups(&prev);
	remove_queues(&prev);
	if (prev.run[0] != '\0')
		agent_log("previous run %s was cut off: agent pid %ld ended while it ran", prev.run, prev.pid);
}

void recorded_run(const char *path, char *run, size_t size)
{
	previous prev;
	// The result is not needed: when the file cannot be read, prev.run is empty and run becomes
	// "".
	read_records(path, &prev);
	snprintf(run, size, "%s", prev.run);
}

namespace {

// The text of the pid file at path (at most kRecordMax bytes), when it is a
// regular file of the agent's user that nobody else may write: what another
// user could have written there names nothing.
bool read_own_records(const char *path, char *text, size_t size)
{
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct stat st;
	// Checked on the open descriptor, so the file that passes is the very one that is read, even
	// if the path is replaced meanwhile.
	bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
		   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
	ssize_t got = own ? read(fd, text, size - 1) : -1;
	close(fd);
	if (got <= 0)
		return false;
	text[got] = '\0';
	return true;
}

}  // namespace

void recorded_last_run(const char *path, const char *results_folder, char *run, size_t size)
{
	run[0] = '\0';
	char text[kRecordMax + 1];
	if (!read_own_records(path, text, sizeof text))
		return;
	bool records = false;
	char last[RUN_ID_SIZE] = "";
	// The lines after the pid's; one cut off by the end of what was read
	// is left out.
	for (char *line = strchr(text, '\n'); line != nullptr; line = strchr(line + 1, '\n')) {
		// line is the newline before this line. With "12\nboot b\nlast r\n" the first pass sees
		// "boot b" and the second "last r"; the newline put back at the end of each pass is what
		// the next strchr starts from.
		char *at = line + 1;
		char *end = strchr(at, '\n');
		if (end == nullptr)
			break;
		*end = '\0';
		// A later "last" line replaces an earlier one, and one with an invalid id clears it.
		if (strncmp(at, "boot ", 5) == 0)
			records = true;
		else if (strncmp(at, "last ", 5) == 0)
			snprintf(last, sizeof last, "%s", run_id_valid(at + 5) ? at + 5 : "");
		*end = '\n';
	}
	if (!records || last[0] == '\0')
		return;
	char stream[PATH_MAX];
	struct stat st;
	// A path that was cut short would name another file, so it is refused. lstat does not follow a
	// symbolic link, which therefore fails the regular file test.
	if (snprintf(stream, sizeof stream, "%s/%s.jsonl", results_folder, last) >= (int)sizeof stream ||
	    lstat(stream, &st) == -1 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
		return;
	snprintf(run, size, "%s", last);
}
