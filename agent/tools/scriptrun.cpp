// scriptrun NAME: runs the suite script NAME (from the suite's script folder)
// as the kernel runs an option file: its tests in turn, each with -s and under
// its time limit, one line per test on standard output.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "runner.h"

namespace {

void usage(FILE *out)
{
	fprintf(out, "usage: scriptrun NAME\n"
			"  runs the tests of the script NAME in the suite's script folder\n"
			"usage: scriptrun --help: this text\n");
}

bool readable(int fd)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	return poll(&pfd, 1, 0) == 1;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		usage(stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	if (argc != 2) {
		usage(stderr);
		return 2;
	}
	const char *name = argv[1];
	if (name[0] == '\0') {
		fprintf(stderr, "scriptrun: empty script name refused\n");
		return 2;
	}
	if (strchr(name, '/') != nullptr) {
		fprintf(stderr, "scriptrun: script name with '/' refused: %s\n", name);
		return 2;
	}
	if (name[0] == '.') {
		fprintf(stderr, "scriptrun: script name starting with '.' refused: %s\n", name);
		return 2;
	}

	char bindir[PATH_MAX], err[RUNNER_ERR_MAX], path[PATH_MAX];
	if (runner_bin_folder(bindir, sizeof bindir, err, sizeof err) == -1) {
		fprintf(stderr, "scriptrun: %s\n", err);
		return 2;
	}
	if (snprintf(path, sizeof path, "%s/../scripts/%s", bindir, name) >= (int)sizeof path) {
		fprintf(stderr, "scriptrun: script path too long: %s/../scripts/%s\n", bindir, name);
		return 2;
	}
	if (access(path, F_OK) == -1) {
		fprintf(stderr, "scriptrun: no script %s: %s\n", path, strerror(errno));
		return 2;
	}
	struct runner_list *list = (struct runner_list *)calloc(1, sizeof *list);
	if (list == nullptr) {
		fprintf(stderr, "scriptrun: calloc: %s\n", strerror(errno));
		return 1;
	}
	if (runner_load(path, bindir, list, err, sizeof err) == -1) {
		fprintf(stderr, "scriptrun: %s\n", err);
		free(list);
		return 2;
	}

	// A stop request reaches the runner as a readable descriptor: the test
	// that runs is stopped with its group, and no further test starts.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGHUP);
	if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) == -1) {
		fprintf(stderr, "scriptrun: sigprocmask: %s\n", strerror(errno));
		free(list);
		return 1;
	}
	int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
	if (stop_fd == -1) {
		fprintf(stderr, "scriptrun: signalfd: %s\n", strerror(errno));
		free(list);
		return 1;
	}

	int failed = 0;
	for (int i = 0; i < list->count; i++) {
		if (readable(stop_fd)) {
			printf("scriptrun: stopped before %s (signal)\n", list->tests[i].argv[0]);
			failed++;
			break;
		}
		const struct runner_test *t = &list->tests[i];
		struct runner_proc proc;
		struct runner_result res;
		if (runner_spawn(t, bindir, -1, &proc, &res) == 0)
			runner_wait(&proc, t, stop_fd, &res);
		char how[RUNNER_ERR_MAX];
		runner_describe(&res, t, how, sizeof how);
		printf("scriptrun: %s %s\n", t->argv[0], how);
		// Flushed before the next test writes to the same output.
		if (fflush(stdout) == EOF) {
			fprintf(stderr, "scriptrun: write: %s\n", strerror(errno));
			free(list);
			return 1;
		}
		if (runner_failed(&res))
			failed++;
	}
	free(list);
	close(stop_fd);
	return failed == 0 ? 0 : 1;
}
