/*
 * The report reader: a thread that takes every record off the report queue
 * and writes it to the log. A record is checked before it is written: its
 * type must be a report type (1 to 11) and its text 1 to REPORT_TEXT_MAX bytes
 * long; anything else leaves one agent line that says what was discarded,
 * as does a record of the sync type that is not a sync the reader awaits.
 */
#ifndef DIAGMOND_REPORT_READER_H
#define DIAGMOND_REPORT_READER_H

#include <stddef.h>

struct parsed_report;

enum {
	REPORT_TEXT_MAX = 1100,		/* text bytes of one report record */
	REPORT_RECEIVE_MAX = 2048,	/* bytes a receive takes: more than a record */
	REPORT_TYPE_FATAL = 1,
	REPORT_TYPE_ERROR = 2,
	REPORT_TYPE_LAST = 11,
	REPORT_SYNC_WAIT_S = 10		/* bound on reports_sync */
};

/* Type words that only the agent sends to its own reader; clients use 1..11. */
#define REPORT_WAKE_TYPE 0x7ffffff0L	/* honoured only while the reader stops */
#define REPORT_SYNC_TYPE 0x7ffffff1L	/* honoured only when reports_sync sent it */

/* Starts the reader on the queue; on_report (may be NULL) is called for every
 * record logged, with the record taken apart. When the queue goes while the agent
 * does not stop, heal (may be NULL) is asked for the queue that replaces it
 * (its id, or -1: the reader ends). 0, or -1 with the reason in err. */
int reports_start(int queue_id, void (*on_report)(const struct parsed_report *report),
		  int (*heal)(int lost_id), char *err, size_t errlen);

/* Waits until every record that was on the queue before the call has been
 * handled (at most REPORT_SYNC_WAIT_S). 0 when it has, -1 when not. */
int reports_sync(void);

/* Stops the reader after it has logged what is left on the queue. */
void reports_stop(void);

#endif
