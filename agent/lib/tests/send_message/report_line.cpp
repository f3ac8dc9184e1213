/*
 * Composes a report line of bounded length, cutting head, text and extra in favour of the tail.
 * fit_line copies the head, then fit_line_after_head adds the rest behind it. The other functions
 * prepare single fields for printing.
 */
#include "report_line.h"

#include <string.h>

#include "libtest.h"
#include "report_delivery.h"

namespace {

const char *const kTypeNames[] = {
	"DEFAULT", "FATAL",   "ERROR", "WARNING", "INFO",    "LOGFILE",
	"CONSOLE", "VERBOSE", "DEBUG", "TRACE",   "SPECIAL", "COMMAND",
};

// check_subtest's result: the first KIV_SUBTEST_MAX characters.
thread_local char t_subtest[KIV_SUBTEST_MAX + 1];
char g_empty[] = "";

size_t append(char *out, size_t used, size_t limit, const char *s, size_t len)
{
	// Needs used <= limit, or the unsigned difference wraps.
	size_t take = len < limit - used ? len : limit - used;
	memcpy(out + used, s, take);
	return used + take;
}

}  // namespace

const char *report_type_name(int type)
{
	if (type < KIV_FATAL || type > KIV_COMMAND)
		return kTypeNames[0];
	return kTypeNames[type];
}

const char *shortened_device(const char *device)
{
	if (strncmp(device, "/dev/", 5) == 0)
		device += 5;
	// Works on the stripped name: /dev/es/ses0 is es/ses0 by now and becomes ses0.
	if (strncmp(device, "es/ses", 6) == 0)
		device += 3;
	return device;
}

size_t line_head_room(size_t cap, const char *tail)
{
	size_t tail_len = strlen(tail);
	return tail_len > cap ? 0 : cap - tail_len;
}

size_t fit_line_after_head(char *out, size_t cap, size_t head_len, const char *text, size_t text_len,
			   const char *extra, const char *tail)
{
	// With cap 10 and a 3-byte tail, 7 bytes remain: a 4-byte head leaves 3 for text and extra
	// together.
	size_t budget = line_head_room(cap, tail);
	size_t used = head_len < budget ? head_len : budget;
	used = append(out, used, budget, text, text_len);
	used = append(out, used, budget, extra, strlen(extra));
	used = append(out, used, cap, tail, cap - budget);
	// The terminator comes on top of cap, so out must hold cap + 1 bytes.
	out[used] = '\0';
	return used;
}

size_t fit_line(char *out, size_t cap, const char *head, const char *text, size_t text_len,
		const char *extra, const char *tail)
{
	size_t used = append(out, 0, line_head_room(cap, tail), head, strlen(head));
	return fit_line_after_head(out, cap, used, text, text_len, extra, tail);
}

extern "C" char *check_subtest(const char *subtest)
{
	if (subtest == nullptr)
		return g_empty;
	size_t len = strnlen(subtest, KIV_SUBTEST_MAX);
	memcpy(t_subtest, subtest, len);
	t_subtest[len] = '\0';
	// Overwritten by the same thread's next call.
	return t_subtest;
}

extern "C" char *check_cause_action(const char *extra)
{
	if (extra == nullptr)
		return g_empty;
	return const_cast<char *>(extra);
}
