// send_ipc_msg: one composed report becomes one report line, which goes to the
// agent's report queue, to standard error, or into the held reports.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "lib_text.h"
#include "device_name.h"
#include "libtest.h"
#include "line_head.h"
#include "local_time.h"
#include "platform.h"
#include "report_delivery.h"
#include "report_line.h"
#include "process_end.h"

namespace {

// Deliveries in progress on this thread. A report raised by the delivery
// itself (no memory for the record) is a nested one: it goes straight out,
// on a record of its own, never into the held reports.
thread_local int t_delivery_depth = 0;

struct DeliveryDepth {
	DeliveryDepth() { ++t_delivery_depth; }
	~DeliveryDepth() { --t_delivery_depth; }
	bool nested() const { return t_delivery_depth > 1; }
};

// The error count of the report being delivered on this thread, 0 when none.
thread_local int t_report_errors = 0;

// The record buffer of this thread's reports: obtained by its first report,
// kept for the later ones and given back when the thread ends. A report made
// while another is being delivered on the thread never uses it.
//
// The pointer is a plain variable of its own, apart from the object whose
// destructor gives the buffer back: a store into an object that its own
// destructor ends may be left out by the compiler, and reports still come
// after the thread's end has begun (from exit handlers, or the destructors of
// the program's own thread variables). Such a report takes a fresh buffer,
// which is not given back: on the main thread it goes with the process.
thread_local report_record *t_kept_record = nullptr;

struct KeptRecordReturn {
	bool armed = false;
	~KeptRecordReturn()
	{
		report_record *record = t_kept_record;
		t_kept_record = nullptr;
		free(record);
	}
};
thread_local KeptRecordReturn t_kept_record_return;

// The time stamp of the full forms, "%x %X" in local time. It changes once a
// second, so each thread formats it once a second.
const char *time_stamp()
{
	thread_local time_t t_formatted_second = (time_t)-1;
	thread_local char t_formatted[KIV_TIMESTAMP_MAX + 1];

	struct timeval now;
	if (gettimeofday(&now, nullptr) != 0)
		delivery_failure(6010, "Diagnostic.libtest.6010 ERROR: Function gettimeofday failed (%s).\n",
				 strerror(errno));
	if (now.tv_sec != t_formatted_second) {
		// The locale's date and time; the C locale that start-up sets gives
		// MM/DD/YY HH:MM:SS.
		if (!format_local_time(now.tv_sec, "%x %X", t_formatted, sizeof t_formatted))
			delivery_failure(6010, "Diagnostic.libtest.6010 ERROR: Function gettimeofday failed (%s).\n",
					 strerror(errno));
		t_formatted_second = now.tv_sec;
	}
	return t_formatted;
}

// The instance suffix: ".instance" when there is one, "(Pprocessor)" when
// the process is bound to one.
void instance_suffix(LineHead &head, int processor)
{
	if (which_instance != 0)
		head.text(".").number(which_instance);
	if (processor != -1)
		head.text("(P").number(processor).text(")");
}

// Builds the line of one report into record->line and returns its length.
size_t build_line(report_record *record, int type, const char *subtest, int msg_no, const char *text,
		  size_t text_len, int processor)
{
	char *line = record->line;
	switch (type) {
	case KIV_LOGFILE:
	case KIV_CONSOLE:
	case KIV_COMMAND: return fit_line(line, KIV_LINE_MAX, "", text, text_len, "", "");
	case KIV_VERBOSE:
	case KIV_DEBUG:
		if (!exec_by_kiv)
			return fit_line(line, KIV_LINE_MAX, "", text, text_len, "", "\n");
		break;
	case KIV_TRACE:
		if (!exec_by_kiv) {
			char head[KIV_LINE_MAX + 1];
			snprintf(head, sizeof head, "@%s %s: ", test_name, reported_device_name());
			return fit_line(line, KIV_LINE_MAX, head, text, text_len, "", "\n");
		}
		break;
	default: break;
	}

	const char *stamp = time_stamp();
	const char *device = shortened_device(reported_device_name());
	const char *type_name = report_type_name(type);

	char line_end[256] = "\n";
	if (type == KIV_ERROR && run_on_error)
		snprintf(line_end, sizeof line_end, lib_text(2000, " (run_on_error message %d)\n"),
			 report_error_count());

	// "Diagnostic.%s%s%s.%d %s %s%s %s %s: ", or for the cause/action form
	// "Diagnostic.%s.%d %s %s%s %s %s: " with the number 9999.
	// The head goes straight into the line, in the room that the line end
	// leaves it.
	LineHead head(line, line_head_room(KIV_LINE_MAX, line_end) + 1);
	bool cause_action = msg_no == KIV_CAUSE_ACTION_MSGNO;
	head.text("Diagnostic.").text(test_name);
	if (!cause_action && subtest != nullptr)
		head.text(".").text(check_subtest(subtest));
	head.text(".").number(cause_action ? 9999 : msg_no).text(" ").text(stamp).text(" ").text(test_name);
	instance_suffix(head, processor);
	head.text(" ").text(device).text(" ").text(type_name).text(": ");
	const char *extra = cause_action ? check_cause_action(subtest) : "";
	return fit_line_after_head(line, KIV_LINE_MAX, head.length(), text, text_len, extra, line_end);
}

}  // namespace

ReportErrorCount::ReportErrorCount(int errors) : outer_(t_report_errors)
{
	t_report_errors = errors;
}

ReportErrorCount::~ReportErrorCount()
{
	t_report_errors = outer_;
}

int report_error_count()
{
	return t_report_errors > 0 ? t_report_errors : __atomic_load_n(&test_error, __ATOMIC_RELAXED);
}

void write_line_to_stderr(const char *line, size_t len)
{
	while (len > 0) {
		ssize_t wrote = write(STDERR_FILENO, line, len);
		if (wrote < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		line += wrote;
		len -= (size_t)wrote;
	}
}

void delivery_failure(int number, const char *builtin, ...)
{
	va_list ap;
	va_start(ap, builtin);
	vfprintf(stderr, lib_text(number, builtin), ap);
	va_end(ap);
	lib_exit(KIV_DELIVERY_FAILED);
}

extern "C" int send_ipc_msg(int type, const char *subtest, int msg_no, const char *text)
{
	if (run_on_error && type != KIV_FATAL && report_error_count() > retry_count)
		return 0;

	DeliveryDepth depth;
	report_record nested_record;
	report_record *record = &nested_record;
	if (!depth.nested()) {
		if (t_kept_record == nullptr) {
			t_kept_record = (report_record *)malloc(sizeof *record);
			if (t_kept_record == nullptr) {
				kiv_message(9862, KIV_ERROR, nullptr, 0,
					    lib_text(6020, "\"Function malloc failed (%s).\""), strerror(errno));
				return 0;
			}
			// The first use of the returning object registers its
			// destructor for this thread.
			t_kept_record_return.armed = true;
		}
		record = t_kept_record;
	}
	record->mtype = type;

	int processor = -1;
	if (platform_configured_processors() != -1)
		processor = platform_bound_processor();

	// The prefix goes for good: later reports and the end report use the name
	// without it.
	if (strncmp(test_name, "./", 2) == 0)
		test_name += 2;

	if (text == nullptr)
		text = "";
	size_t text_len = strnlen(text, KIV_REPORT_TEXT_MAX);
	size_t len = build_line(record, type, subtest, msg_no, text, text_len, processor);

	bool hold = !depth.nested() && xgrab_lock && (!exec_by_kiv || kivui_is_local);
	if (hold)
		hold_report(type, record->line, len);
	else if (exec_by_kiv)
		send_on_report_queue(record, len);
	else
		write_line_to_stderr(record->line, len);
	return 0;
}
