// The four hooks of libtest for the project's test programs. Each leaves a
// line on standard output, so a test can tell that (and how often) the
// library called it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "libtest.h"
#include "test_hooks.h"

namespace {

int g_clean_up_calls = 0;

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
