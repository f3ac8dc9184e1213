// The four hooks of libtest for the project's test programs. Each leaves a
// line on standard output, so a test can tell that (and how often) the
// library called it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libtest.h"
#include "test_hooks.h"

namespace {

int g_clean_up_calls = 0;

void pause_ms(long ms)
{
	struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
	}
}

// Forks a child that waits 10 s at most, sends it sig and says how it ended:
// "fork child signal N", "fork child exit N", or "fork child lived" when it
// had not ended 5 s later (it is then killed).
void fork_and_signal(int sig)
{
	pid_t child = fork();
	if (child == 0) {
		for (int i = 0; i < 1000; i++)
			pause_ms(10);
		_exit(3);
	}
	if (child < 0) {
		printf("fork child not made\n");
		return;
	}
	kill(child, sig);
	int status = 0;
	pid_t got = 0;
	for (int ms = 0; ms < 5000 && (got = waitpid(child, &status, WNOHANG)) == 0; ms++)
		pause_ms(1);
	if (got != child) {
		kill(child, SIGKILL);
		waitpid(child, nullptr, 0);
		printf("fork child lived\n");
	} else if (WIFSIGNALED(status)) {
		printf("fork child signal %d\n", WTERMSIG(status));
	} else {
		printf("fork child exit %d\n", WEXITSTATUS(status));
	}
	fflush(stdout);
}

}  // namespace

extern "C" int hook_clean_up_calls(void)
{
	return __atomic_load_n(&g_clean_up_calls, __ATOMIC_ACQUIRE);
}

extern "C" void clean_up(void)
{
	__atomic_add_fetch(&g_clean_up_calls, 1, __ATOMIC_RELEASE);
	printf("hook clean_up\n");
	fflush(stdout);
	// HOOK_CLEAN_UP_SLEEP_MS=n: clean_up takes n ms, then says it is done,
	// so that a clean_up cut short shows.
	const char *sleep_ms = getenv("HOOK_CLEAN_UP_SLEEP_MS");
	if (sleep_ms != nullptr) {
		long ms = atol(sleep_ms);
		struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
		while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
		}
	}
	// HOOK_CLEAN_UP_REPORTS set: clean_up also makes a report.
	if (getenv("HOOK_CLEAN_UP_REPORTS") != nullptr)
		kiv_message(0, KIV_INFO, nullptr, 0, "%s", "report of clean_up");
	// HOOK_CLEAN_UP_FAULT set: clean_up then takes a real segmentation
	// violation, on a page that may not be touched.
	if (getenv("HOOK_CLEAN_UP_FAULT") != nullptr) {
		void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		*(volatile int *)page = 1;
	}
	// HOOK_CLEAN_UP_FORK_SIGNAL=n: clean_up forks a child and sends it
	// signal n.
	const char *fork_signal = getenv("HOOK_CLEAN_UP_FORK_SIGNAL");
	if (fork_signal != nullptr)
		fork_and_signal(atoi(fork_signal));
	// HOOK_CLEAN_UP_SYSTEM=command: clean_up also runs command through
	// system_kiv, which forks.
	const char *command = getenv("HOOK_CLEAN_UP_SYSTEM");
	if (command != nullptr)
		system_kiv(command);
	if (sleep_ms != nullptr) {
		printf("hook clean_up done\n");
		fflush(stdout);
	}
}

extern "C" int process_args(char *text)
{
	printf("hook process_args %s\n", text);
	fflush(stdout);
	return strcmp(text, "reject") == 0 ? 0 : -1;
}

extern "C" void test_usage(void)
{
	printf("hook test_usage\n");
	fflush(stdout);
}

extern "C" void msg_callback(long type, char *text)
{
	printf("hook msg_callback %ld %s\n", type, text);
	fflush(stdout);
}
