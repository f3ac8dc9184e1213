/*
 * Holds the agent's records in memory and writes them all out again after the pid file's first
 * line whenever one changes. The setters change the state under one lock and call rewrite before
 * they release it. Until record_open supplies the descriptor, rewrite does nothing; values
 * recorded earlier go out with that first write.
 */
#include "agent_record.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent_log.h"
#include "proc_stat.h"
#include "run_id.h"

const char *const agent_queue_names[AGENT_QUEUES] = {"command", "report", "testmsg"};

namespace {

// A pgid of 0 marks a free slot. The start time tells the group's leader from a later process that
// got the same number.
struct group_rec {
	pid_t pgid;
	unsigned long long start;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int record_fd = -1;
off_t record_at;
char boot[BOOT_ID_SIZE];
key_t keys[AGENT_QUEUES];
int ids[AGENT_QUEUES] = {-1, -1, -1};
char run[RUN_ID_SIZE];
char last[RUN_ID_SIZE];
group_rec groups[RECORD_GROUPS_MAX];
// Limits a series of failed writes to one log line; the next write that succeeds clears it.
bool write_failed;

// Appends to text (size bytes, len used); a line that does not fit is left out.
__attribute__((format(printf, 4, 5))) void put(char *text, size_t size, size_t *len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// A line that does not fit leaves cut text behind, but *len stays put, so the next line
	// overwrites it and the cut part is never counted.
	int n = vsnprintf(text + *len, size - *len, fmt, ap);
	va_end(ap);
	if (n > 0 && (size_t)n < size - *len)
		*len += (size_t)n;
}

// Called with the lock held.
void rewrite()
{
	if (record_fd == -1)
		return;
	char text[1024];
	size_t len = 0;
	put(text, sizeof text, &len, "boot %s\n", boot);
	// Queues with id -1 were never recorded and are skipped. The cast through unsigned int keeps a
	// negative key to eight hex digits: -1 is written as ffffffff.
	for (int i = 0; i < AGENT_QUEUES; i++)
		if (ids[i] != -1)
			put(text, sizeof text, &len, "queue %s %lx %d\n", agent_queue_names[i], (unsigned long)(unsigned int)keys[i], ids[i]);
	if (last[0] != '\0')
		put(text, sizeof text, &len, "last %s\n", last);
	if (run[0] != '\0')
		put(text, sizeof text, &len, "run %s\n", run);
	for (const group_rec &g : groups)
		if (g.pgid != 0)
			put(text, sizeof text, &len, "group %d %llu\n", (int)g.pgid, g.start);
	// Line 1 stays as it is: only what follows it is written and cut.
	ssize_t done = pwrite(record_fd, text, len, record_at);
	const char *failed = nullptr;
	const char *why = nullptr;
	// The cut comes after the write: when the records shrink from 200 to 150 bytes, ftruncate
	// removes the 50 old bytes left at the end.
	if (done != (ssize_t)len) {
		failed = "pwrite";
		why = done == -1 ? strerror(errno) : "short write";
	} else if (ftruncate(record_fd, record_at + (off_t)len) == -1) {
		failed = "ftruncate";
		why = strerror(errno);
	}
	if (failed != nullptr) {
		if (!write_failed)
			agent_log("pid file records not written: %s: %s", failed, why);
		write_failed = true;
		return;
	}
	write_failed = false;
}

}  // namespace

void boot_id_read(char *buf, size_t size)
{
	buf[0] = '\0';
	int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return;
	ssize_t got = read(fd, buf, size - 1);
	close(fd);
	if (got <= 0) {
		buf[0] = '\0';
		return;
	}
	buf[got] = '\0';
	buf[strcspn(buf, "\n")] = '\0';
}

unsigned long long process_start_time(pid_t pid)
{
	struct host_proc_stat st;
	return host_proc_stat_read(pid, &st) == 0 ? st.start_ticks : 0;
}

// The descriptor is kept, not duplicated, so the caller must leave it open while records are made.
void record_open(int fd, size_t first_line_len, const char *boot_id)
{
	pthread_mutex_lock(&lock);
	record_fd = fd;
	record_at = (off_t)first_line_len;
	snprintf(boot, sizeof boot, "%s", boot_id);
	rewrite();
	pthread_mutex_unlock(&lock);
}

void record_queue(int which, key_t key, int id)
{
	pthread_mutex_lock(&lock);
	keys[which] = key;
	ids[which] = id;
	rewrite();
	pthread_mutex_unlock(&lock);
}

int recorded_queue(int which, key_t *key)
{
	// Key and id are copied under one lock, so they come from the same record_queue call; the id
	// is -1 when there was none.
	pthread_mutex_lock(&lock);
	int id = ids[which];
	*key = keys[which];
	pthread_mutex_unlock(&lock);
	return id;
}

void record_run(const char *run_id)
{
	pthread_mutex_lock(&lock);
	snprintf(run, sizeof run, "%s", run_id);
	rewrite();
	pthread_mutex_unlock(&lock);
}

void record_last(const char *run_id)
{
	pthread_mutex_lock(&lock);
	snprintf(last, sizeof last, "%s", run_id);
	rewrite();
	pthread_mutex_unlock(&lock);
}

void record_group(pid_t pgid)
{
	// Read before the lock is taken, so that the lookup holds up no other recorder.
	unsigned long long start = process_start_time(pgid);
	pthread_mutex_lock(&lock);
	for (group_rec &g : groups)
		if (g.pgid == 0) {
			g.pgid = pgid;
			g.start = start;
			break;
		}
	rewrite();
	pthread_mutex_unlock(&lock);
}

void record_group_gone(pid_t pgid)
{
	pthread_mutex_lock(&lock);
	for (group_rec &g : groups)
		if (g.pgid == pgid)
			g = group_rec{0, 0};
	rewrite();
	pthread_mutex_unlock(&lock);
}
