// The four hooks of libtest for the project's test programs. Each leaves a
// line on standard output, so a test can tell that (and how often) the
// library called it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libtest.h"

extern "C" void clean_up(void)
{
	printf("hook clean_up\n");
	fflush(stdout);
	// HOOK_CLEAN_UP_REPORTS set: clean_up also makes a report.
	if (getenv("HOOK_CLEAN_UP_REPORTS") != nullptr)
		kiv_message(0, KIV_INFO, nullptr, 0, "%s", "report of clean_up");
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
