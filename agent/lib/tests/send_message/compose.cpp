// kiv_message and send_message: compose a report, decide whether it goes out,
// count errors, deliver it, and end the process when its exit code asks for it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "lib_locks.h"
#include "lib_text.h"
#include "libtest.h"
#include "msg_check.h"
#include "msg_sources.h"
#include "process_end.h"
#include "report_delivery.h"
#include "signal_relay.h"
#include "value_list.h"

namespace {

constexpr size_t kTextAreaSize = 1104;
constexpr int kSendMessageNumber = KIV_CAUSE_ACTION_MSGNO;

// FATAL and ERROR reports counted and not yet delivered, on every thread, and
// those of this thread: the thread that ends the process lets the others'
// go out first, so that no report already counted is lost to the end.
std::atomic<int> g_undelivered{0};
thread_local int t_undelivered = 0;
// How long the ending thread waits for them at most: a thread kept in its
// delivery for good (one that failed and waits for the end) never ends it.
constexpr int kUndeliveredWaitMs = 2000;

// A child of fork has only the forking thread: the others' reports in
// delivery stay behind in the parent.
void undelivered_in_child()
{
	g_undelivered.store(t_undelivered);
}

struct UndeliveredForkReset {
	UndeliveredForkReset() { pthread_atfork(nullptr, nullptr, undelivered_in_child); }
} g_undelivered_fork_reset;

// Counts a FATAL or ERROR report; its count, which the report carries.
int count_error()
{
	LibLock lock(LOCK_TESTERR);
	g_undelivered.fetch_add(1);
	t_undelivered++;
	return __atomic_add_fetch(&test_error, 1, __ATOMIC_RELAXED);
}

int errors_so_far()
{
	return __atomic_load_n(&test_error, __ATOMIC_RELAXED);
}

// A counted report leaves the undelivered ones when its delivery returns.
struct CountedDelivery {
	explicit CountedDelivery(int errors_) : counted(errors_ > 0) {}
	~CountedDelivery()
	{
		if (counted) {
			t_undelivered--;
			g_undelivered.fetch_sub(1);
		}
	}
	bool counted;
};

void deliver(int type, const char *subtest, int msg_no, const char *text, int errors)
{
	CountedDelivery counted(errors);
	relay_stop_if_interrupted();
	ReportErrorCount own(errors);
	LibLock lock(LOCK_IPCSEND);
	send_ipc_msg(type, subtest, msg_no, text);
}

// Waits (bounded) until the reports that other threads counted are
// delivered. Not while this thread holds the delivery lock: they could not.
void wait_for_counted_reports()
{
	if ((lib_locks_held() & (1u << LOCK_IPCSEND)) != 0)
		return;
	struct timespec pause_1ms = {0, 1000 * 1000};
	for (int waited = 0; waited < kUndeliveredWaitMs && g_undelivered.load() > t_undelivered; waited++)
		nanosleep(&pause_1ms, nullptr);
}

// Whether run-on-error lets the process go on after a report with a nonzero
// exit code: errors is the report's own count, 0 when it made none.
bool tolerated(int errors)
{
	return (errors > 0 ? errors : errors_so_far()) < retry_count;
}

// A report that ends the process: the thread that claims the end runs
// clean_up; any other waits here until that thread has ended the process.
void end_the_process(int exit_code, bool through_test_end)
{
	bool claimed = lib_end_claim();
	wait_for_counted_reports();
	if (claimed)
		clean_up();
	if (through_test_end)
		test_end();
	// Held reports go out before the process ends, as on every other ending
	// path: nothing held is lost.
	if (__atomic_load_n(&msgsave_count, __ATOMIC_RELAXED) > 0)
		release_saved_msg();
	lib_exit(exit_code);
}

bool grab_withholds()
{
	return xgrab_lock && (kivui_is_local || !exec_by_kiv);
}

// The send decision of kiv_message. May turn the type into VERBOSE; errors
// gets the count of a FATAL or ERROR report.
bool kiv_message_sends(int &type, int &errors)
{
	switch (type) {
	case KIV_FATAL:
	case KIV_ERROR: errors = count_error(); return true;
	case KIV_WARNING:
	case KIV_INFO: return true;
	case KIV_LOGFILE:
	case KIV_CONSOLE:
	case KIV_COMMAND: return !grab_withholds();
	case KIV_VERBOSE: return verbose && !grab_withholds();
	case KIV_DEBUG: return false;
	case KIV_TRACE: return trace && !xgrab_call;
	default:
		if (!(verbose || debug))
			return false;
		type = KIV_VERBOSE;
		return true;
	}
}

// The send decision of send_message: no display-grab conditions.
bool send_message_sends(int &type, int &errors)
{
	switch (type) {
	case KIV_FATAL:
	case KIV_ERROR: errors = count_error(); return true;
	case KIV_WARNING:
	case KIV_INFO:
	case KIV_LOGFILE:
	case KIV_CONSOLE:
	case KIV_COMMAND: return true;
	case KIV_VERBOSE: return verbose != 0;
	case KIV_DEBUG: return false;
	case KIV_TRACE: return trace != 0;
	default:
		if (!(verbose || debug))
			return false;
		type = KIV_VERBOSE;
		return true;
	}
}

bool has_value_list(int type)
{
	return type == KIV_FATAL || type == KIV_ERROR || type == KIV_WARNING || type == KIV_INFO ||
	       type == KIV_VERBOSE;
}

}  // namespace

void compose_catalogue_text(char *text, size_t cap, const char *format, const kiv_format::FormatArgs &args,
			    bool with_values, va_list ap)
{
	int filled = 0;
	if (!args.simple || !kiv_format::fill_simple(text, cap, format, ap)) {
		va_list fill;
		va_copy(fill, ap);
		filled = vsnprintf(text, cap, format, fill);
		va_end(fill);
	}
	// A text that printf could not fill has no values to show.
	if (filled < 0) {
		text[0] = '\0';
		return;
	}
	if (with_values)
		append_value_list(text, cap, args, ap);
}

extern "C" void kiv_message(int exit_code, int type, const char *subtest, int msg_no, ...)
{
	char text[kTextAreaSize];
	text[0] = '\0';

	va_list ap;
	va_start(ap, msg_no);
	if (msg_no == 0) {
		const char *format = va_arg(ap, const char *);
		if (format != nullptr)
			vsnprintf(text, sizeof text, format, ap);
	} else {
		checked_text found = checked_message(msg_no);
		if (found.text == nullptr) {
			snprintf(text, sizeof text, "%d", msg_no);
			kiv_message(0, KIV_WARNING, nullptr, 0,
				    lib_text(4000, "\"Could not find text for message id %d.\""), msg_no);
			msg_sources_report_missing(msg_no);
		} else {
			compose_catalogue_text(text, sizeof text, found.text, *found.args, has_value_list(type), ap);
		}
	}
	va_end(ap);

	int errors = 0;
	if (kiv_message_sends(type, errors))
		deliver(type, subtest, msg_no, text, errors);

	if (exit_code == 0)
		return;
	if (run_on_error && type != KIV_FATAL && tolerated(errors))
		return;

	end_the_process(exit_code, run_on_error != 0);
}

extern "C" void send_message(int exit_code, int type, const char *cause_action, const char *format,
			     ...)
{
	char text[kTextAreaSize];
	text[0] = '\0';

	va_list ap;
	va_start(ap, format);
	if (format != nullptr)
		vsnprintf(text, sizeof text, format, ap);
	va_end(ap);

	int errors = 0;
	if (send_message_sends(type, errors))
		deliver(type, cause_action, kSendMessageNumber, text, errors);

	if (exit_code == 0)
		return;
	if (run_on_error && type == KIV_ERROR && tolerated(errors))
		return;

	end_the_process(exit_code, run_on_error && (type == KIV_ERROR || type == KIV_FATAL));
}
