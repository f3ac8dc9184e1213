/*
 * What a test writes on its standard output and error, on its way into
 * diagmond.log. The test writes into a pipe, not into the log: the agent
 * reads it and logs it line by line, each line after TEST_OUTPUT_MARK and
 * escaped like every other text from outside, so that nothing a test prints
 * can pass for a report line or a line of the agent's. A line longer than
 * TEST_OUTPUT_LINE_MAX is logged in pieces, each after the first beginning
 * with LOG_CONTINUATION; a last line without a line break is logged when the
 * test's output ends.
 */
#ifndef DIAGMOND_TEST_OUTPUT_H
#define DIAGMOND_TEST_OUTPUT_H

#include <stdbool.h>
#include <stddef.h>

#define TEST_OUTPUT_LINE_MAX 4096

/* What every line of a test's output begins with in the log: no report line,
 * no line of the agent and no continuation begins so. */
#define TEST_OUTPUT_MARK "  > "

struct test_output {
	int fd;			/* read end, non-blocking; -1 once closed */
	bool continued;		/* the line in buf goes on a piece logged already */
	size_t have;		/* bytes of the line not yet logged */
	char buf[TEST_OUTPUT_LINE_MAX];
};

/* Makes the pipe: the write end, for the test, into *write_fd (close-on-exec
 * here; runner_spawn puts it on the test's descriptors 1 and 2). 0, or -1
 * with errno set. */
int test_output_open(struct test_output *o, int *write_fd);

/* Logs what the pipe holds now. 1 while the pipe may bring more, 0 once it
 * has reached its end or cannot be read (the shape runner_output's take
 * has). */
int test_output_take(void *o);

/* Logs what is still in the pipe and the last line, and closes it. What a
 * process that outlived the test writes later is not logged. */
void test_output_close(struct test_output *o);

#endif
