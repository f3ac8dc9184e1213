#include "log_escape.h"

#include <stdint.h>
#include <string.h>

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
	// Eight bytes at a time: a high bit in `odd` marks a byte below 0x20 or
	// a DEL, or now and then a byte next to one from 0x80 up; the bytes from
	// there on are looked at one by one.
	const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t v;
		memcpy(&v, text + i, 8);
		uint64_t low = v & ~highs;	// the high bit aside, DEL is 0x7f
		uint64_t del = low ^ (ones * 0x7f);
		uint64_t odd = (((low - ones * 0x20) & ~low) | ((del - ones) & ~del)) & ~v & highs;
		if (odd != 0)
			break;
	}
	while (i < len && (unsigned char)text[i] >= 0x20 && (unsigned char)text[i] != 0x7f)
		i++;
	return i;
}
