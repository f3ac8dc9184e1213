// Where a program's texts come from, said in its report lines: a message text
// file edited after its catalogue was compiled, and the places where a text
// that was not found was looked for (the program's, or the library's own).
#ifndef LIBTEST_MSG_SOURCES_H
#define LIBTEST_MSG_SOURCES_H

#include <stddef.h>
#include <stdio.h>

// The paths, relative to the program's folder, where a message text file
// NAME.msg is looked for, in order: each holds one %s for NAME.
const char *const *msgfile_candidates(size_t *count);

// Start-up has opened the program's message file at path (relative to the
// program's folder) as fp: the file whose age the check below compares.
void msg_sources_note_msgfile(const char *path, FILE *fp);

// Start-up, once the program's catalogue is open and the options are read: a
// WARNING when the program's message file is newer than the catalogue that
// its texts come from.
void msg_sources_check_stale(void);

// After the WARNING that a text of msg_no was not found: a WARNING naming the
// message files and catalogues that were looked in, once for each number.
void msg_sources_report_missing(int msg_no);

// A number of the library's own that none of the library's sources holds: a
// WARNING that its built-in text is used, naming the library's message files
// and catalogues that were looked in, once for each number.
void msg_sources_report_library_missing(int msg_no);

#endif
