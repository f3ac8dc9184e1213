// The local time of the report lines' time stamps. The C library converts
// local time under a lock of its own that a child of fork does not get back:
// a child forked while another thread converted would wait on it for ever.
// The library's conversions therefore take a lock of the library's, which
// fork takes first (it is held only for one conversion) and gives back in
// parent and child. SIGINT and SIGHUP are blocked in the converting thread
// for the conversion, so that the library's interrupt handling never leaves
// a thread waiting for the end of the process while it holds either lock.
#ifndef LIBTEST_LOCAL_TIME_H
#define LIBTEST_LOCAL_TIME_H

#include <stddef.h>
#include <time.h>

// Converts second to local time and formats it with strftime's `format`
// into out (size bytes; empty when the text does not fit). Returns false,
// with errno, when the conversion fails.
bool format_local_time(time_t second, const char *format, char *out, size_t size)
	__attribute__((format(strftime, 2, 0)));

#endif
