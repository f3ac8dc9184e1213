// Building report lines within one Report record.
#ifndef LIBTEST_REPORT_LINE_H
#define LIBTEST_REPORT_LINE_H

#include <stddef.h>

// The name printed for a report type code ("DEFAULT" outside 1 to 11).
const char *report_type_name(int type);

// device_name as a report line shows it: without "/dev/", and without "es/"
// before "ses".
const char *shortened_device(const char *device);

// Assembles head, text, extra and tail into out (room for cap characters and
// a terminator) and returns the length. When they do not fit, the text and
// then the extra are cut, so the line keeps its head and its line end.
size_t fit_line(char *out, size_t cap, const char *head, const char *text, size_t text_len,
		const char *extra, const char *tail);

// What fit_line leaves of a line's cap characters for the head when the line
// ends in tail.
size_t line_head_room(size_t cap, const char *tail);

// fit_line for a line whose head is already in out: head_len characters, no
// more than line_head_room gives.
size_t fit_line_after_head(char *out, size_t cap, size_t head_len, const char *text, size_t text_len,
			   const char *extra, const char *tail);

#endif
