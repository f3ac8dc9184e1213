// Catalogue texts are formats that translators and packagers write: a text
// is used only when it takes the arguments of its reference text, by
// position. The reference of a message number is the program's message text
// file entry for it, else the format that the program registered for it
// (kiv_register_msg_formats), else, for the library's own numbers, the
// library's built-in text. A text that does not match is replaced by its
// reference; a text that writes through %n, or that printf cannot fill, is
// sent as the characters it holds. Each such replacement is reported once per
// number with a WARNING. The check of a text runs at its first lookup and its
// result is kept for the rest of the process.
#ifndef LIBTEST_MSG_CHECK_H
#define LIBTEST_MSG_CHECK_H

#include "format_args.h"

struct checked_text {
	const char *text;			// a format that is safe to fill
	const kiv_format::FormatArgs *args;	// what it takes
};

// The checked text of message number msg_no, whose lookup found `found`
// (not null).
checked_text check_message_text(int msg_no, const char *found);

// kiv_getmsg's lookup with its check: text null when no source holds msg_no.
checked_text checked_message(int msg_no);

// For one of the library's own numbers that reach the lookup (its start and
// end texts), the checked built-in text; text null for any other number.
checked_text library_builtin_message(int msg_no);

// The checked text of the library's own text `number` of set 1, found as
// `found` in the library's catalogue, with the built-in text `builtin` as
// its reference.
const char *check_library_text(int number, const char *found, const char *builtin);

#endif
