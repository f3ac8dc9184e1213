/*
 * Text from outside (option-file and program names, commands, report records,
 * what tests print) goes into diagmond.log only escaped, so that nobody can
 * write a line that reads as a report or as one of the agent's own, or bytes
 * that a terminal showing the log acts on: bytes below 0x20 other than a line
 * break, 0x7f, and bytes from 0x80 up that are not part of a UTF-8 sequence
 * or that encode a C1 control (U+0080 to U+009F) become \xHH; a line break
 * inside one record becomes a line break followed by LOG_CONTINUATION, which
 * no report line and no line of the agent begins with.
 */
#ifndef KIV_LOG_ESCAPE_H
#define KIV_LOG_ESCAPE_H

#include <stddef.h>

#define LOG_CONTINUATION "  | "

/*
 * Escapes len bytes of text into out (outlen bytes, at least 1), which is
 * always terminated; an escape that does not fit whole is left out with the
 * rest. The length written, the terminator not counted.
 */
size_t log_escape(const char *text, size_t len, char *out, size_t outlen);

/*
 * The same for text that is shown on one line (kivcmd's tables and live
 * line): a line break is escaped as well, as \x0a.
 */
size_t line_escape(const char *text, size_t len, char *out, size_t outlen);

/* How many bytes from the start of text (at most len) log_escape leaves as
 * they are. */
size_t log_plain_prefix(const char *text, size_t len);

/* The bytes at text (len left, at least 1) that stay as they are, as one
 * piece: 1 for printable ASCII, a whole UTF-8 sequence that is no C1
 * control; 0 when the byte there becomes \xHH (a line break too: what it
 * becomes is the caller's). The syslog forwarder escapes by the same rule. */
size_t log_kept_length(const char *text, size_t len);

#endif
