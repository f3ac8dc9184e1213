/*
 * From a parsed report to the artifact the results stream holds for it:
 * ERROR and FATAL are diagnoses of type FAIL, verdict the report's tag
 * ("Diagnostic.memtest.42"), message its text with cause and action as a
 * person reads them (a numbered text without the "||" value list that
 * repeats its values for programs);
 * WARNING and INFO logs of that severity; VERBOSE, LOGFILE, CONSOLE, COMMAND
 * and SPECIAL INFO logs; TRACE and DEBUG DEBUG logs. An ERROR or FATAL
 * record that is no error of the step's test (test_errors.h), or one outside
 * a test step, is a log that keeps its severity.
 */
#ifndef DIAGMOND_REPORT_ARTIFACT_H
#define DIAGMOND_REPORT_ARTIFACT_H

#include <stdbool.h>

#include "json_text.h"
#include "report_parse.h"

/* The text of r as a person reads it, into buf (size bytes): a numbered
 * report's text up to its value list, with a run-on-error note that follows
 * the list kept; any other text as it is. Returns its length. */
size_t report_reading_text(const struct parsed_report *r, char *buf, size_t size);

/* For a report that is a log (not a FAIL diagnosis): appends the
 * log's head, "log":{"severity":"S","message": , to j; report_log_tail then
 * the message and the close. report_artifact is the two with the text. */
void report_log_head(int type, struct json_text *j);
void report_log_tail(const struct parsed_report *r, struct json_text *j);

/* Appends "diagnosis":{...} or "log":{...} for r to j. failure: r is an
 * error of the step's test, a FAIL diagnosis (else it is a log). */
void report_artifact(const struct parsed_report *r, bool failure, struct json_text *j);

#endif
