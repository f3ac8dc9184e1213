/*
 * Forks the agent off the starting process and carries the start-up result back over a pipe.
 * detach() leaves the parent in await_agent(), which never returns, while the child keeps the
 * write end in ready_fd. The parent reads until end of file, so ready_fd has to be closed after
 * the word is written.
 */
#include "detach.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "start_sequence.h"

namespace agent {

// In a detached agent: where start-up reports readiness or its failure.
int ready_fd = -1;

namespace {

constexpr int kReadyWaitS = 10;

// The foreground process of a detached start: waits for the agent's word and
// ends with 0 when it is ready, 1 otherwise.
[[noreturn]] void await_agent(int from_agent)
{
	char text[kErrMax + 16];
	size_t have = 0;
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += kReadyWaitS;
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// Worked out anew each round, so interrupted polls do not lengthen the wait. A difference
		// of 1 s and -700000000 ns gives 1000 - 700 = 300 ms.
		long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
		if (left_ms <= 0) {
			fprintf(stderr, "diagmond: the agent did not report readiness within %d s\n", kReadyWaitS);
			exit(1);
		}
		struct pollfd pfd = {from_agent, POLLIN, 0};
		int n = poll(&pfd, 1, (int)left_ms);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			fprintf(stderr, "diagmond: poll: %s\n", strerror(errno));
			exit(1);
		}
		if (n == 0)
			continue;
		ssize_t got = read(from_agent, text + have, sizeof text - 1 - have);
		if (got == -1 && errno == EINTR)
			continue;
		// A full buffer also ends the reading, with one byte left for the terminator.
		if (got <= 0 || have + (size_t)got == sizeof text - 1) {
			if (got > 0)
				have += (size_t)got;
			break;
		}
		have += (size_t)got;
	}
	text[have] = '\0';
	if (strcmp(text, "OK") == 0)
		exit(0);
	if (have == 0)
		fprintf(stderr, "diagmond: the agent ended during start-up\n");
	else
		fputs(text, stderr);
	exit(1);
}

}  // namespace

void write_all(int fd, const char *text, size_t len)
{
	while (len > 0) {
		ssize_t done = write(fd, text, len);
		if (done == -1 && errno == EINTR)
			continue;
		if (done <= 0)
			return;
		text += done;
		len -= (size_t)done;
	}
}

// Leaves the foreground: the first process stays until the agent is ready.
void detach()
{
	int ready[2];
	// Close-on-exec keeps the write end out of programs the agent executes, where a copy would
	// hold back end of file.
	if (pipe2(ready, O_CLOEXEC) == -1) {
		fprintf(stderr, "diagmond: pipe2: %s\n", strerror(errno));
		exit(1);
	}
	pid_t pid = fork();
	if (pid == -1) {
		fprintf(stderr, "diagmond: fork: %s\n", strerror(errno));
		exit(1);
	}
	if (pid > 0) {
		close(ready[1]);
		await_agent(ready[0]);
	}
	close(ready[0]);
	// Set before the calls below, whose failures must already reach the parent.
	ready_fd = ready[1];
	if (setsid() == -1)
		fail_startup("setsid: %s", strerror(errno));
	int null_fd = open("/dev/null", O_RDWR);
	if (null_fd == -1)
		fail_startup("open /dev/null: %s", strerror(errno));
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (dup2(null_fd, fd) == -1)
			fail_startup("dup2: %s", strerror(errno));
	// If a standard stream was closed, open may have returned its number, which must stay open.
	if (null_fd > STDERR_FILENO)
		close(null_fd);
}

}  // namespace agent
