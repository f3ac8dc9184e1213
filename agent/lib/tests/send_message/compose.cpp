// kiv_message and send_message: compose a report, decide whether it goes out,
// count errors, deliver it, and end the process when its exit code asks for it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib_locks.h"
#include "lib_text.h"
#include "libtest.h"
#include "msg_check.h"
#include "msg_sources.h"
#include "process_end.h"
#include "signal_relay.h"
#include "value_list.h"

namespace {

constexpr size_t kTextAreaSize = 1104;
constexpr int kSendMessageNumber = KIV_CAUSE_ACTION_MSGNO;

void count_error()
{
	LibLock lock(LOCK_TESTERR);
	__atomic_add_fetch(&test_error, 1, __ATOMIC_RELAXED);
}

int errors_so_far()
{
	return __atomic_load_n(&test_error, __ATOMIC_RELAXED);
}

void deliver(int type, const char *subtest, int msg_no, const char *text)
{
	relay_stop_if_interrupted();
	LibLock lock(LOCK_IPCSEND);
	send_ipc_msg(type, subtest, msg_no, text);
}

// A report that ends the process: the thread that claims the end runs
// clean_up; any other waits here until that thread has ended the process.
void end_the_process(int exit_code, bool through_test_end)
{
	if (lib_end_claim())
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

// The send decision of kiv_message. May turn the type into VERBOSE.
bool kiv_message_sends(int &type)
{
	switch (type) {
	case KIV_FATAL:
	case KIV_ERROR: count_error(); return true;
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
bool send_message_sends(int &type)
{
	switch (type) {
	case KIV_FATAL:
	case KIV_ERROR: count_error(); return true;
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

	if (kiv_message_sends(type))
		deliver(type, subtest, msg_no, text);

	if (exit_code == 0)
		return;
	if (run_on_error && type != KIV_FATAL && errors_so_far() < retry_count)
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

	if (send_message_sends(type))
		deliver(type, cause_action, kSendMessageNumber, text);

	if (exit_code == 0)
		return;
	if (run_on_error && type == KIV_ERROR && errors_so_far() < retry_count)
		return;

	end_the_process(exit_code, run_on_error && (type == KIV_ERROR || type == KIV_FATAL));
}
