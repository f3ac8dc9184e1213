// Report lines and their delivery: the Report record, the line forms, and the
// three ways a line leaves the process (report queue, standard error, held).
#ifndef LIBTEST_REPORT_DELIVERY_H
#define LIBTEST_REPORT_DELIVERY_H

#include <stddef.h>

enum {
	KIV_LINE_MAX = 1100,		/* line bytes a Report record carries */
	KIV_REPORT_TEXT_MAX = 1024,	/* message text characters in a line */
	KIV_SUBTEST_MAX = 80,		/* subtest characters in a line */
	KIV_TIMESTAMP_MAX = 127,
	KIV_HELD_MAX = 100,		/* held reports at most */
	KIV_DELIVERY_FAILED = 97	/* exit status when delivery fails */
};

// One System V message: the report type as type word, then the line without
// its terminator (the extra byte keeps the line terminated while it is built).
struct report_record {
	long mtype;
	char line[KIV_LINE_MAX + 1];
};

// The error count (test_error after its increment) that the FATAL or ERROR
// report being delivered on this thread made, 0 for a report that made none.
// Its line and the run-on-error limit use this count, not test_error, which
// other threads' reports move meanwhile. Set for one delivery by an object of
// this type; a report nested in the delivery sets its own.
class ReportErrorCount {
public:
	explicit ReportErrorCount(int errors);
	~ReportErrorCount();
	ReportErrorCount(const ReportErrorCount &) = delete;
	ReportErrorCount &operator=(const ReportErrorCount &) = delete;

private:
	int outer_;
};
// The count of the report being delivered on this thread, else test_error.
int report_error_count();

// Writes a whole line to standard error, never as a format.
void write_line_to_stderr(const char *line, size_t len);

// Sends the record (a line of len bytes) on the agent's report queue; a
// failure ends the process with the failure's message. The caller holds
// mutex_ipcsend.
void send_on_report_queue(const report_record *record, size_t len);

// In a child of fork: the kept queue is forgotten, so that the child's first
// report runs the full sequence (a thread that stayed in the parent may have
// been half way through changing it).
void report_queue_forget_in_child();

// In a child of fork: the held reports are the parent's, which delivers them
// (a thread of the parent may be half way through taking them); the child
// starts with none, so none is delivered twice.
void held_reports_forget_in_child();

// The failures of a send on the report queue (messages 8010 and 6050) with
// the device as the line shows it and the reason; they end the process.
[[noreturn]] void fail_report_queue_missing(const char *device, const char *why);
[[noreturn]] void fail_report_not_sent(const char *device, const char *why);

// Holds a finished report line while the display grab asks for it; a report
// that arrives while KIV_HELD_MAX are held is dropped. The caller holds
// mutex_ipcsend.
void hold_report(int type, const char *line, size_t len);

// Writes a delivery failure, formatted from the library's catalogue text
// `number` (or `builtin`), to standard error and ends the process with status
// KIV_DELIVERY_FAILED.
[[noreturn]] void delivery_failure(int number, const char *builtin, ...)
	__attribute__((format(printf, 2, 3)));

#endif
