// The value list of a numbered report: after "||", the values that the
// catalogue text's conversions take, printed once more in a fixed form.
#ifndef LIBTEST_VALUE_LIST_H
#define LIBTEST_VALUE_LIST_H

#include <stdarg.h>
#include <stddef.h>

#include "format_args.h"

enum { KIV_VALUE_LIST_SIZE = 256 };

// Appends the value list of a catalogue text, whose arguments `format` holds,
// to `text`, a terminated text in an area of `cap` bytes. `args` are the
// report's variable arguments; the list walks a copy of them, reading each
// with the type that printf reads it with, and takes no more of them than the
// format takes. Pieces come in argument order: a translation that numbers its
// conversions in another order gives the same list. An unusable format adds
// no pieces.
void append_value_list(char *text, size_t cap, const kiv_format::FormatArgs &format, va_list args);

// The text of a numbered report: the checked catalogue text `format`, whose
// arguments `args` holds, filled with the report's arguments into `text` (an
// area of `cap` bytes), followed by its value list when with_values is set.
void compose_catalogue_text(char *text, size_t cap, const char *format, const kiv_format::FormatArgs &args,
			    bool with_values, va_list ap) __attribute__((format(printf, 3, 0)));

#endif
