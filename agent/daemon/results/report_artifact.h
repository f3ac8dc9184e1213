/*
 * From a parsed report to the artifact the results stream holds for it:
 * ERROR and FATAL are diagnoses of type FAIL, verdict the report's tag
 * ("Diagnostic.memtest.42"), message its text with cause and action;
 * WARNING and INFO logs of that severity; VERBOSE, LOGFILE, CONSOLE, COMMAND
 * and SPECIAL INFO logs; TRACE and DEBUG DEBUG logs. Outside a test step a
 * report can only be a log, so ERROR and FATAL keep their severity there.
 */
#ifndef DIAGMOND_REPORT_ARTIFACT_H
#define DIAGMOND_REPORT_ARTIFACT_H

#include <stdbool.h>

#include "json_text.h"
#include "report_parse.h"

/* Nonzero for the reports that are FAIL diagnoses in a step. */
bool report_is_failure(const struct parsed_report *r);

/* Appends "diagnosis":{...} or "log":{...} for r to j. in_step: the report
 * belongs to a test step (else it is a run log). */
void report_artifact(const struct parsed_report *r, bool in_step, struct json_text *j);

#endif
