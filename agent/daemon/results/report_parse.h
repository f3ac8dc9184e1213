/*
 * One report record taken apart: what the log line, the results stream (and
 * anything else fed by the reader) derive from. The record's type word names
 * the report type; a numbered line ("Diagnostic.TEST[.SUB].N DATE TIME
 * TEST[.I][(Pn)] DEVICE TYPE: TEXT") yields its tag and its text, and a short
 * form (LOGFILE, CONSOLE, COMMAND, or anything else) is all text.
 * Every field points into the record's own bytes: nothing is copied.
 */
#ifndef DIAGMOND_REPORT_PARSE_H
#define DIAGMOND_REPORT_PARSE_H

#include <stdbool.h>
#include <stddef.h>

enum report_type {
	RT_FATAL = 1, RT_ERROR, RT_WARNING, RT_INFO, RT_LOGFILE, RT_CONSOLE,
	RT_VERBOSE, RT_DEBUG, RT_TRACE, RT_SPECIAL, RT_COMMAND
};

struct parsed_report {
	int type;		/* the record's type word, 1 to 11 */
	const char *line;	/* the whole line, as received */
	size_t len;		/* its length, a trailing newline excluded */
	bool numbered;		/* full or cause/action form */
	const char *tag;	/* numbered: "Diagnostic.memtest.42" (the first word) */
	size_t tag_len;
	const char *text;	/* numbered: what follows "TYPE: "; else the line */
	size_t text_len;
};

/* Takes the record's line (len bytes, no zero byte inside) apart into *out. */
void report_parse(int type, const char *line, size_t len, struct parsed_report *out);

/* The most characters of a program's name that its reports carry: the
 * library cuts its test name (the program file's name) to this many. */
enum { REPORT_PROGRAM_NAME_MAX = 79 };

/* Nonzero when a numbered report was made by the test program name: its
 * first REPORT_PROGRAM_NAME_MAX characters, as the program's reports carry it. */
bool report_is_from(const struct parsed_report *r, const char *name);

/* "FATAL" ... "COMMAND" for 1 to 11, else "DEFAULT". */
const char *report_type_name(int type);

#endif
