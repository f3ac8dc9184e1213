// The value list of a numbered report: after "||", the values that the
// catalogue text's conversions take, printed once more in a fixed form.
#ifndef LIBTEST_VALUE_LIST_H
#define LIBTEST_VALUE_LIST_H

#include <stdarg.h>
#include <stddef.h>

enum { KIV_VALUE_LIST_SIZE = 256 };

// Appends the value list for the catalogue text `format` to `text`, a
// terminated text in an area of `cap` bytes. `args` are the report's variable
// arguments; the list walks a copy of them and takes no more arguments than
// printf's own conversions of `format` take, each read with its real type.
void append_value_list(char *text, size_t cap, const char *format, va_list args);

#endif
