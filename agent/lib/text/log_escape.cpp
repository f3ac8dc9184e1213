#include "log_escape.h"

#include <string.h>

#include "byte_scan.h"

namespace {

// Bytes from 0x80 up that stay as they are at p: a whole UTF-8 sequence,
// unless it encodes a C1 control (U+0080 to U+009F, which a terminal may
// act on); 0 when the byte there is escaped.
size_t kept_sequence(const unsigned char *p, size_t left)
{
	size_t n = byte_utf8_length(p, left);
	if (n == 2 && p[0] == 0xc2 && p[1] < 0xa0)
		return 0;
	return n;
}

// Both forms; a line break either goes on the next line after the
// continuation mark or is escaped like any other control.
size_t escape(const char *text, size_t len, char *out, size_t outlen, bool continue_lines)
{
	static const char kHex[] = "0123456789abcdef";
	size_t used = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)text[i];
		char piece[sizeof "\n" LOG_CONTINUATION];
		size_t n;
		if (c == '\n' && continue_lines) {
			n = sizeof "\n" LOG_CONTINUATION - 1;
			memcpy(piece, "\n" LOG_CONTINUATION, n);
		} else if (c >= 0x80 && (n = kept_sequence((const unsigned char *)text + i, len - i)) > 0) {
			memcpy(piece, text + i, n);
			i += n - 1;
		} else if (c < 0x20 || c >= 0x7f) {
			piece[0] = '\\';
			piece[1] = 'x';
			piece[2] = kHex[c >> 4];
			piece[3] = kHex[c & 0xf];
			n = 4;
		} else {
			piece[0] = (char)c;
			n = 1;
		}
		if (used + n >= outlen)
			break;
		memcpy(out + used, piece, n);
		used += n;
	}
	out[used] = '\0';
	return used;
}

}  // namespace

size_t log_escape(const char *text, size_t len, char *out, size_t outlen)
{
	return escape(text, len, out, outlen, true);
}

size_t line_escape(const char *text, size_t len, char *out, size_t outlen)
{
	return escape(text, len, out, outlen, false);
}

size_t log_plain_prefix(const char *text, size_t len)
{
	// Blocks of printable ASCII first (DEL is one of the stop bytes twice);
	// from the first block with anything else, one by one, and UTF-8
	// sequences whole.
	const unsigned char *p = (const unsigned char *)text;
	size_t i = byte_scan_ascii(p, len, 0x7f, 0x7f);
	while (i < len) {
		if (p[i] >= 0x20 && p[i] < 0x7f) {
			i++;
			continue;
		}
		size_t n = p[i] >= 0x80 ? kept_sequence(p + i, len - i) : 0;
		if (n == 0)
			break;
		i += n;
	}
	return i;
}

size_t log_kept_length(const char *text, size_t len)
{
	unsigned char c = (unsigned char)text[0];
	if (c >= 0x20 && c < 0x7f)
		return 1;
	return c >= 0x80 ? kept_sequence((const unsigned char *)text, len) : 0;
}
