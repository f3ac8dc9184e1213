#include "kernel_session_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bounded_receive.h"
#include "keyfile.h"
#include "reply_timeout.h"

namespace {

constexpr mode_t kSessionFileMode = 0600;
constexpr int kPollMaxUs = 20000;
constexpr int kPollFirstUs = 200;

// The session file, locked, and the process that locked it. A child made by
// fork shares the lock with its parent through the descriptor: it neither
// holds the session on its own nor may it give the parent's back.
int session_fd = -1;
pid_t session_pid = 0;

// Forgets a descriptor inherited from the parent, leaving its lock alone.
void drop_inherited()
{
	if (session_fd != -1 && session_pid != getpid()) {
		close(session_fd);
		session_fd = -1;
	}
}

void read_holder(int fd, pid_t *holder, long *held_s)
{
	char text[24];
	ssize_t got = pread(fd, text, sizeof text - 1, 0);
	*holder = 0;
	if (got > 0) {
		text[got] = '\0';
		long pid = strtol(text, nullptr, 10);
		if (pid > 0 && pid <= INT_MAX)
			*holder = (pid_t)pid;
	}
	struct stat st;
	struct timespec now;
	// The modification time is wall-clock time, so its age needs CLOCK_REALTIME; when the clock
	// was set back, the age is given as 0, not negative.
	clock_gettime(CLOCK_REALTIME, &now);
	*held_s = fstat(fd, &st) == 0 && now.tv_sec >= st.st_mtim.tv_sec ? (long)(now.tv_sec - st.st_mtim.tv_sec)
									 : 0;
}

}  // namespace

extern "C" enum kiv_session_result kiv_session_take(int timeout_s, pid_t *holder, long *held_s, char *err,
						    size_t errlen)
{
	*holder = 0;
	*held_s = 0;
	drop_inherited();
	if (session_fd != -1)
		return KIV_SESSION_TAKEN;
	char path[PATH_MAX];
	if (kiv_keyfile_beside(KIV_SESSION_FILE, path, sizeof path) == -1) {
		snprintf(err, errlen, "session file path too long");
		return KIV_SESSION_ERROR;
	}
	// O_NONBLOCK: a FIFO planted there is never waited on.
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kSessionFileMode);
	if (fd == -1) {
		snprintf(err, errlen, "open %s: %s", path, strerror(errno));
		return KIV_SESSION_ERROR;
	}
	struct stat st;
	if (fstat(fd, &st) == -1) {
		snprintf(err, errlen, "fstat %s: %s", path, strerror(errno));
		close(fd);
		return KIV_SESSION_ERROR;
	}
	if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
		snprintf(err, errlen, "%s is not a regular file of user %ld writable only by it", path,
			 (long)geteuid());
		close(fd);
		return KIV_SESSION_ERROR;
	}
	// The clock's milliseconds are cut, not rounded: one more keeps the
	// deadline from coming before the whole time-out has passed.
	long long deadline = kiv_monotonic_ms() + (long long)timeout_s * 1000 + 1;
	int pause_us = 0;
	while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK) {
			snprintf(err, errlen, "flock %s: %s", path, strerror(errno));
			close(fd);
			return KIV_SESSION_ERROR;
		}
		if (kiv_monotonic_ms() >= deadline) {
			read_holder(fd, holder, held_s);
			close(fd);
			return KIV_SESSION_HELD;
		}
		pause_us = pause_us == 0 ? kPollFirstUs : pause_us * 2;
		if (pause_us > kPollMaxUs)
			pause_us = kPollMaxUs;
		usleep((useconds_t)pause_us);
	}
	char line[24];
	int len = snprintf(line, sizeof line, "%ld\n", (long)getpid());
	// The pid is only for the message of a client that waits in vain. It
	// is written over the last holder's; the file is cut only when that was
	// longer (cutting it to nothing first would free and allocate its block
	// on every launch, and make the close wait for the disk).
	if (pwrite(fd, line, (size_t)len, 0) != len || fstat(fd, &st) == -1 ||
	    (st.st_size > len && ftruncate(fd, len) == -1)) {
		snprintf(err, errlen, "write %s: %s", path, strerror(errno));
		close(fd);
		return KIV_SESSION_ERROR;
	}
	session_fd = fd;
	session_pid = getpid();
	return KIV_SESSION_TAKEN;
}

extern "C" void kiv_session_release(void)
{
	drop_inherited();
	if (session_fd == -1)
		return;
	flock(session_fd, LOCK_UN);
	close(session_fd);
	session_fd = -1;
}

extern "C" int kiv_session_enter(const char *who)
{
	pid_t holder;
	long held_s;
	char err[PATH_MAX + 128];
	switch (kiv_session_take(kiv_reply_timeout_s(), &holder, &held_s, err, sizeof err)) {
	case KIV_SESSION_TAKEN:
		return 1;
	case KIV_SESSION_HELD:
		fprintf(stderr, "%s: kernel session held by pid %ld for %ld s\n", who, (long)holder, held_s);
		return 0;
	case KIV_SESSION_ERROR:
		break;
	}
	fprintf(stderr, "%s: kernel session not taken: %s\n", who, err);
	return 0;
}
