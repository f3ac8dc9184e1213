/*
 * clocktest: reads the monotonic clock many times in each pass and reports
 * an ERROR for every reading that is earlier than the one before it, and
 * one INFO per pass with the largest step it saw.
 *
 * Its reports use the constants and KIV_REPORT of clocktest_msg.h, which
 * the kit generates from clocktest.msg: a report whose arguments do not
 * fit its message's text does not compile.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libtest.h>

#include "clocktest_msg.h"

#define SAMPLES_MAX 10000000

static int samples = 1000;

static long long now_ns(void)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		KIV_REPORT(96, KIV_FATAL, NULL, CLOCK_CANNOT_READ, strerror(errno));
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void run_pass(int pass)
{
	long long before = now_ns();
	long largest = 0;
	int went_back = 0;
	for (int i = 1; i <= samples; i++) {
		long long t = now_ns();
		long step = (long)(t - before);
		if (step < 0) {
			went_back++;
			KIV_REPORT(93, KIV_ERROR, "clock", CLOCK_WENT_BACK, pass, i, -step);
		} else if (step > largest) {
			largest = step;
		}
		before = t;
	}
	if (went_back == 0)
		KIV_REPORT(0, KIV_INFO, "clock", CLOCK_PASSED, pass, samples, largest);
}

int main(int argc, char **argv)
{
	/* Set before test_init: the device that every report line names. */
	device_name = "clock";
	/* Nothing here needs the connectivity mode. */
	test_modes = 2 | 4;
	test_init(argc, argv, process_args, test_usage, "samples=N");

	KIV_REPORT(0, KIV_INFO, NULL, CLOCK_START, samples, pass_count);
	for (int pass = 1; pass <= pass_count; pass++)
		run_pass(pass);
	test_end();
}

/* ---- The library's hooks ---- */

/* Nothing to undo: the test holds no resource. */
void clean_up(void)
{
}

/* One -o text: "samples=N". Nonzero accepts it. */
int process_args(char *text)
{
	if (strncmp(text, "samples=", 8) != 0)
		return 0;
	char *end;
	errno = 0;
	long n = strtol(text + 8, &end, 10);
	if (errno != 0 || end == text + 8 || *end != '\0' || n < 1 || n > SAMPLES_MAX) {
		KIV_REPORT(0, KIV_ERROR, NULL, CLOCK_BAD_ITEM, text, SAMPLES_MAX);
		return 0;
	}
	samples = (int)n;
	return 1;
}

/* After -u, behind the library's usage lines: this test's own, reported as
 * CONSOLE lines like those. */
void test_usage(void)
{
	KIV_REPORT(0, KIV_CONSOLE, NULL, MSG_2010);
	KIV_REPORT(0, KIV_CONSOLE, NULL, MSG_2011);
}

/* A message that the suite sent this test, on the library's receiving
 * thread: reported as a VERBOSE line. */
void msg_callback(long type, char *text)
{
	(void)type;
	KIV_REPORT(0, KIV_VERBOSE, NULL, CLOCK_SUITE_MESSAGE, text);
}
