/*
 * The fields of one parsed report that the agent's views (syslog messages,
 * metrics) are made from: the tag "Diagnostic.TEST[.SUBTEST].NUMBER" and the
 * words between it and the type, "DATE TIME TEST[.N][(Pp)] DEVICE". A short
 * form (LOGFILE, CONSOLE, COMMAND text) carries none of them.
 */
#ifndef DIAGMOND_REPORT_FIELDS_H
#define DIAGMOND_REPORT_FIELDS_H

#include <stddef.h>

#include "results/report_parse.h"

enum { REPORT_NAME_MAX = 80 };	/* test, subtest and device names, as the library bounds them */

struct report_fields {
	int parsed;			/* nonzero when the numbered line names all of these */
	int number;			/* message number */
	int instance;			/* -1 when the line names none */
	int processor;			/* -1 when the line names none */
	char test[REPORT_NAME_MAX + 1];
	char subtest[REPORT_NAME_MAX + 1];	/* "" when none */
	char device[REPORT_NAME_MAX + 1];
};

/* Takes the fields out of a parsed report; parsed is 0 when it is not a
 * numbered line or its words do not match. */
void report_fields_of(const struct parsed_report *r, struct report_fields *f);

#endif
