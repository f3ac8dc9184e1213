#include "startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "keyfile.h"
#include "proc_stat.h"
#include "safe_files.h"

namespace {

const char kProgramName[] = "diagmond";
const char kTmpSuffix[] = ".tmp";

// The pid file's first line holds at most this many characters that count.
constexpr size_t kPidLineMax = 19;

int set_path(char *buf, size_t len, const char *folder, const char *name, char *err, size_t errlen)
{
	if (snprintf(buf, len, "%s/%s", folder, name) >= (int)len) {
		snprintf(err, errlen, "path too long: %s/%s", folder, name);
		return -1;
	}
	return 0;
}

// A decimal process id at the start of the file's first line; 0 when none.
pid_t read_pid(const char *path)
{
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return 0;
	char line[kPidLineMax + 1];
	ssize_t got = read(fd, line, kPidLineMax);
	close(fd);
	if (got <= 0)
		return 0;
	line[got] = '\0';
	char *end;
	errno = 0;
	long pid = strtol(line, &end, 10);
	if (errno != 0 || end == line || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT_MAX)
		return 0;
	return (pid_t)pid;
}

bool process_lives(pid_t pid)
{
	return kill(pid, 0) == 0 || errno == EPERM;
}

// A zombie (an agent killed, not yet reaped) holds nothing any more.
bool zombie(pid_t pid)
{
	struct host_proc_stat st;
	return host_proc_stat_read(pid, &st) == 0 && st.state == 'Z';
}

bool named_diagmond(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char comm[32];
	ssize_t got = read(fd, comm, sizeof comm - 1);
	close(fd);
	if (got <= 0)
		return false;
	comm[got] = '\0';
	comm[strcspn(comm, "\n")] = '\0';
	return strcmp(comm, kProgramName) == 0;
}

}  // namespace

int agent_files_init(struct agent_files *f, const char *pidfile, char *err, size_t errlen)
{
	if (pidfile[0] == '/') {
		if (snprintf(f->pidfile, sizeof f->pidfile, "%s", pidfile) >= (int)sizeof f->pidfile) {
			snprintf(err, errlen, "pid file path too long: %s", pidfile);
			return -1;
		}
	} else {
		char cwd[PATH_MAX];
		if (getcwd(cwd, sizeof cwd) == nullptr) {
			snprintf(err, errlen, "getcwd: %s", strerror(errno));
			return -1;
		}
		if (set_path(f->pidfile, sizeof f->pidfile, cwd, pidfile, err, errlen) == -1)
			return -1;
	}
	size_t folder_len = (size_t)(strrchr(f->pidfile, '/') - f->pidfile);
	if (folder_len == 0)
		folder_len = 1;	// the pid file lies in "/"
	memcpy(f->folder, f->pidfile, folder_len);
	f->folder[folder_len] = '\0';
	if (snprintf(f->tmpfile, sizeof f->tmpfile, "%s%s", f->pidfile, kTmpSuffix) >= (int)sizeof f->tmpfile) {
		snprintf(err, errlen, "pid file path too long: %s", f->pidfile);
		return -1;
	}
	if (set_path(f->lockfile, sizeof f->lockfile, f->folder, "diagmond.lock", err, errlen) == -1 ||
	    set_path(f->logfile, sizeof f->logfile, f->folder, "diagmond.log", err, errlen) == -1)
		return -1;
	return 0;
}

int make_folder(const char *folder, char *err, size_t errlen)
{
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s", folder) >= (int)sizeof path) {
		snprintf(err, errlen, "folder path too long: %s", folder);
		return -1;
	}
	// Each parent first, then the folder itself (the last round).
	for (char *p = path + 1;; p++) {
		if (*p != '/' && *p != '\0')
			continue;
		char saved = *p;
		*p = '\0';
		if (mkdir(path, AGENT_FOLDER_MODE) == -1 && errno != EEXIST) {
			snprintf(err, errlen, "mkdir %s: %s", path, strerror(errno));
			return -1;
		}
		*p = saved;
		if (saved == '\0')
			break;
	}
	return safe_folder_check(path, err, errlen);
}

// How long a start waits for an agent that has ended but not let go of the
// lock yet: kEndingHolderTries pauses of kEndingHolderPauseMs.
constexpr int kEndingHolderTries = 300;
constexpr long kEndingHolderPauseMs = 10;

int lock_agent(const struct agent_files *f, pid_t *holder, char *err, size_t errlen)
{
	*holder = 0;
	int fd = safe_open(f->lockfile, O_RDWR | O_CREAT, AGENT_FILE_MODE, err, errlen);
	if (fd == -1)
		return -1;
	// A killed agent's main thread is a zombie before its other threads
	// have ended, and the lock goes with the last of them: while the holder
	// is a zombie the lock is tried again, a bounded number of times.
	for (int tries = 0; flock(fd, LOCK_EX | LOCK_NB) == -1; tries++) {
		int flock_err = errno;
		if (flock_err == EWOULDBLOCK && tries < kEndingHolderTries) {
			pid_t pid = read_pid(f->lockfile);
			if (pid != 0 && pid != getpid() && zombie(pid)) {
				struct timespec pause = {0, kEndingHolderPauseMs * 1000000L};
				nanosleep(&pause, nullptr);
				continue;
			}
		}
		close(fd);
		if (flock_err != EWOULDBLOCK) {
			snprintf(err, errlen, "flock %s: %s", f->lockfile, strerror(flock_err));
			return -1;
		}
		*holder = read_pid(f->lockfile);
		if (*holder == 0)
			*holder = read_pid(f->pidfile);
		return 1;
	}
	char line[32];
	int len = snprintf(line, sizeof line, "%d\n", (int)getpid());
	if (ftruncate(fd, 0) == -1 || pwrite(fd, line, (size_t)len, 0) != len) {
		snprintf(err, errlen, "write %s: %s", f->lockfile, strerror(errno));
		close(fd);
		return -1;
	}
	// Left open: the lock lasts as long as the process.
	return 0;
}

pid_t live_agent(const char *pidfile)
{
	pid_t pid = read_pid(pidfile);
	if (pid == 0 || pid == getpid() || !process_lives(pid) || zombie(pid) || !named_diagmond(pid))
		return 0;
	return pid;
}

int write_tmp_pidfile(const struct agent_files *f, size_t *line_len, char *err, size_t errlen)
{
	int fd = safe_open(f->tmpfile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, AGENT_FILE_MODE, err, errlen);
	if (fd == -1)
		return -1;
	char line[32];
	int len = snprintf(line, sizeof line, "%d\n", (int)getpid());
	ssize_t done = write(fd, line, (size_t)len);
	if (done != len) {
		snprintf(err, errlen, "write %s: %s", f->tmpfile, done == -1 ? strerror(errno) : "short write");
		close(fd);
		return -1;
	}
	*line_len = (size_t)len;
	return fd;
}

int renew_tmp_pidfile(const struct agent_files *f, size_t *line_len, char *err, size_t errlen)
{
	// The caller still holds the old file open: its inode number cannot be
	// given to the new one.
	if (unlink(f->tmpfile) == -1 && errno != ENOENT) {
		snprintf(err, errlen, "unlink %s: %s", f->tmpfile, strerror(errno));
		return -1;
	}
	return write_tmp_pidfile(f, line_len, err, errlen);
}

int publish_pidfile(const struct agent_files *f, struct stat *published, char *err, size_t errlen)
{
	if (stat(f->tmpfile, published) == -1) {
		snprintf(err, errlen, "stat %s: %s", f->tmpfile, strerror(errno));
		return -1;
	}
	// Only a pid file of the agent's own is replaced.
	if (safe_own_file(f->pidfile, err, errlen) == -1)
		return -1;
	if (rename(f->tmpfile, f->pidfile) == -1) {
		snprintf(err, errlen, "rename %s to %s: %s", f->tmpfile, f->pidfile, strerror(errno));
		return -1;
	}
	return 0;
}

void unpublish_pidfile(const struct agent_files *f, const struct stat *published)
{
	struct stat st;
	if (lstat(f->pidfile, &st) == -1)
		return;
	if (st.st_dev != published->st_dev || st.st_ino != published->st_ino) {
		agent_log("pid file %s is no longer this agent's: left in place", f->pidfile);
		return;
	}
	if (unlink(f->pidfile) == -1)
		agent_log("unlink %s: %s", f->pidfile, strerror(errno));
}
