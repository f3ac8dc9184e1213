// trace_before and trace_after: the function trace. A stack of the names of
// the functions a test has entered, one level per enter, reported as TRACE
// reports that carry the depth ("L3 read_block(Enter)").
//
// The stack, trace_level and func_name are one per process and take no lock:
// the trace serves one thread at a time.
#include <string.h>

#include "libtest.h"

namespace {

// Depth 0 is the start; an enter at the deepest level changes nothing.
constexpr int kTraceDepthMax = 40;
constexpr int kTraceSlots = kTraceDepthMax + 1;

constexpr char kUnknownFunction[] = "unknown_function";

// Slot k holds the name of the function entered at depth k, at most 79
// characters. This is not the run state's func_name_buf, which holds the
// default function name.
char func_name_stack[kTraceSlots][KIV_NAME_SIZE];

// What func_name points at after a leave or in place of a null pointer. It
// reads "unknown_function" each time the trace points func_name at it. It is
// writable and name-sized so that a test which copies its next function name
// through func_name (as into func_name_buf) does not write into a literal.
char unknown_function_name[KIV_NAME_SIZE];

void point_func_name_at_unknown()
{
	memcpy(unknown_function_name, kUnknownFunction, sizeof kUnknownFunction);
	func_name = unknown_function_name;
}

// Copies name into slot, cut to the 79 characters a slot holds.
void set_slot(int level, const char *name)
{
	char *slot = func_name_stack[level];
	size_t len = strnlen(name, KIV_NAME_SIZE - 1);
	memcpy(slot, name, len);
	slot[len] = '\0';
}

// Steps shared by both operations: a null func_name and an empty slot at the
// current depth both become "unknown_function". A depth that the program set
// outside 0 to 40 is brought back to the nearest bound, so no slot outside the
// stack is ever read or written.
void prepare()
{
	if (func_name == nullptr)
		point_func_name_at_unknown();
	if (trace_level < 0)
		trace_level = 0;
	else if (trace_level > kTraceDepthMax)
		trace_level = kTraceDepthMax;
	if (func_name_stack[trace_level][0] == '\0')
		set_slot(trace_level, kUnknownFunction);
}

bool is_empty(const char *info)
{
	return info == nullptr || info[0] == '\0';
}

}  // namespace

extern "C" void trace_before(const char *info)
{
	if (!trace)
		return;
	prepare();
	if (is_empty(info) && trace_level < kTraceDepthMax) {
		trace_level++;
		set_slot(trace_level, func_name);
		kiv_message(0, KIV_TRACE, nullptr, 0, "%s%d %s(Enter)", "L", trace_level, func_name);
		return;
	}
	// A note before a step; also an enter at the deepest level, whose note is
	// then empty.
	kiv_message(0, KIV_TRACE, nullptr, 0, "%s%d %s (before) %s", "L", trace_level,
		    func_name_stack[trace_level], info != nullptr ? info : "");
}

extern "C" void trace_after(const char *info)
{
	if (!trace)
		return;
	prepare();
	if (is_empty(info) && trace_level > 0) {
		kiv_message(0, KIV_TRACE, nullptr, 0, "%s%d %s(Leave)", "L", trace_level,
			    func_name_stack[trace_level]);
		trace_level--;
		// The caller's name is not restored: a test that enters another
		// function sets func_name again.
		point_func_name_at_unknown();
		return;
	}
	// A note after a step; also a leave at depth 0, whose note is then empty.
	kiv_message(0, KIV_TRACE, nullptr, 0, "%s%d %s (after) %s", "L", trace_level,
		    func_name_stack[trace_level], info != nullptr ? info : "");
}
