#include "log_escape.h"

#include <string.h>

#include "byte_scan.h"

size_t log_escape(const char *text, size_t len, char *out, size_t outlen)
{
	static const char kHex[] = "0123456789abcdef";
	size_t used = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)text[i];
		char piece[sizeof "\n" LOG_CONTINUATION];
		size_t n;
		if (c == '\n') {
			n = sizeof "\n" LOG_CONTINUATION - 1;
			memcpy(piece, "\n" LOG_CONTINUATION, n);
		} else if (c < 0x20 || c == 0x7f) {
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

size_t log_plain_prefix(const char *text, size_t len)
{
	// Blocks of printable ASCII first (DEL is one of the stop bytes twice);
	// from the first block with anything else, one by one: bytes from 0x80
	// up are left as they are.
	const unsigned char *p = (const unsigned char *)text;
	size_t i = byte_scan_ascii(p, len, 0x7f, 0x7f);
	while (i < len && p[i] >= 0x20 && p[i] != 0x7f)
		i++;
	return i;
}
