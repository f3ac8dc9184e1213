/*
 * Which reports are a test's errors: the one rule that the kernel's count
 * (the log's run end, the status reply) and the FAIL diagnoses of the test's
 * step in the results stream both follow, so that the two never disagree.
 */
#ifndef DIAGMOND_TEST_ERRORS_H
#define DIAGMOND_TEST_ERRORS_H

#include <stdbool.h>

#include "report_parse.h"

/* Nonzero when r is one of program's errors: an ERROR or FATAL report in
 * the numbered form that program made (report_is_from). Any other record of
 * those types (free text, a line cut short, one whose type name is not its
 * record's, another program's) names no test's fault, and the launcher's
 * reports are never a test's. */
bool report_is_error_of(const struct parsed_report *r, const char *program);

#endif
