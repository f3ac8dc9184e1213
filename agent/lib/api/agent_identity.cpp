/*
 * Decides whether a pid file names a live agent. kiv_agent_check opens and parses the file, then
 * hands the pid to kiv_is_agent_process, which tests process state, real user id and executable in
 * that order and stops at the first failure, leaving the reason in why. Nothing is kept between
 * calls, so an answer holds only for the moment of the check.
 */
#include "agent_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc_stat.h"

namespace {

// A pid file's first line, with room to see that it is too long.
constexpr size_t kPidLineSize = 24;
constexpr size_t kProcPathSize = 48;
constexpr size_t kStatusLineSize = 256;

// The state letter of /proc/PID/stat, or '\0' when it cannot be read.
char process_state(pid_t pid)
{
	struct host_proc_stat st;
	return host_proc_stat_read(pid, &st) == 0 ? st.state : '\0';
}

// The real user id from /proc/PID/status, or -1.
long real_uid(pid_t pid)
{
	char path[kProcPathSize];
	snprintf(path, sizeof path, "/proc/%ld/status", (long)pid);
	FILE *fp = fopen(path, "re");
	if (fp == nullptr)
		return -1;
	char line[kStatusLineSize];
	long uid = -1;
	while (fgets(line, sizeof line, fp) != nullptr)
		if (strncmp(line, "Uid:", 4) == 0) {
			char *end;
			uid = strtol(line + 4, &end, 10);
			// Without digits strtol returns 0, which would pass for root.
			if (end == line + 4)
				uid = -1;
			break;
		}
	fclose(fp);
	return uid;
}

}  // namespace

extern "C" int kiv_is_agent_process(pid_t pid, const char *agent_exe, char *why, size_t whylen)
{
	char state = process_state(pid);
	if (state == '\0') {
		snprintf(why, whylen, "no process %ld", (long)pid);
		return 0;
	}
	// A zombie keeps its /proc entry and pid until its parent reaps it.
	if (state == 'Z' || state == 'X') {
		snprintf(why, whylen, "process %ld has ended (not yet reaped)", (long)pid);
		return 0;
	}
	if (real_uid(pid) != 0) {
		snprintf(why, whylen, "process %ld does not run as root", (long)pid);
		return 0;
	}
	char path[kProcPathSize];
	snprintf(path, sizeof path, "/proc/%ld/exe", (long)pid);
	struct stat running, agent;
	// stat follows the /proc link to the file being run, even if that file has since been
	// unlinked.
	if (stat(path, &running) != 0) {
		snprintf(why, whylen, "stat %s: %s", path, strerror(errno));
		return 0;
	}
	if (stat(agent_exe, &agent) != 0) {
		snprintf(why, whylen, "stat %s: %s", agent_exe, strerror(errno));
		return 0;
	}
	if (running.st_dev != agent.st_dev || running.st_ino != agent.st_ino) {
		snprintf(why, whylen, "process %ld does not run %s", (long)pid, agent_exe);
		return 0;
	}
	return 1;
}

extern "C" enum kiv_agent_state kiv_agent_check(const char *pidfile, const char *agent_exe, pid_t *pid,
						char *why, size_t whylen)
{
	*pid = 0;
	if (whylen > 0)
		why[0] = '\0';
	// O_NONBLOCK: a FIFO planted as the pid file is never waited on.
	int fd = open(pidfile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		if (errno == ENOENT)
			return KIV_AGENT_NO_PIDFILE;
		if (errno == ELOOP) {
			snprintf(why, whylen, "the pid file is a symbolic link");
			return KIV_AGENT_STALE;
		}
		return KIV_AGENT_PIDFILE_ERROR;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		// close may overwrite errno, which the caller reads with this result.
		int saved = errno;
		close(fd);
		errno = saved;
		return KIV_AGENT_PIDFILE_ERROR;
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		snprintf(why, whylen, "the pid file is not a regular file");
		return KIV_AGENT_STALE;
	}
	char line[kPidLineSize];
	// At most 23 bytes are read, leaving room for the terminator; an empty file gives an empty
	// line, refused below for want of digits.
	ssize_t got = read(fd, line, sizeof line - 1);
	int saved = errno;
	close(fd);
	if (got < 0) {
		errno = saved;
		return KIV_AGENT_PIDFILE_ERROR;
	}
	line[got] = '\0';
	char *end;
	errno = 0;
	long value = strtol(line, &end, 10);
	// Text after the number is refused, as in "12abc". The cast check catches values a 32-bit
	// pid_t cannot hold: 4294967297 would otherwise become pid 1.
	if (end == line || (*end != '\n' && *end != '\0') || errno != 0 || value <= 0 || value != (pid_t)value) {
		snprintf(why, whylen, "the pid file holds no pid");
		return KIV_AGENT_STALE;
	}
	*pid = (pid_t)value;
	return kiv_is_agent_process(*pid, agent_exe, why, whylen) ? KIV_AGENT_RUNNING : KIV_AGENT_STALE;
}
