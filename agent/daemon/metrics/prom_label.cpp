/*
 * Turns a test's name into its label value and back. prom_label_put works through the name piece
 * by piece; prom_label_take decodes a value, then runs prom_label_put on the result and compares,
 * so both agree on which values are valid.
 */
#include "prom_label.h"

#include <string.h>

#include "log_escape.h"

namespace {

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// Uppercase digits are refused, as prom_label_put writes lowercase ones only.
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

}  // namespace

size_t prom_label_put(const char *name, char *out, size_t size)
{
	static const char kHex[] = "0123456789abcdef";
	size_t len = strlen(name);
	size_t used = 0;
	for (size_t i = 0; i < len;) {
		char piece[8];
		size_t n = name[i] == '\\' ? 0 : log_kept_length(name + i, len - i);
		size_t took = n;
		if (n > 0) {
			memcpy(piece, name + i, n);
			if (n == 1 && name[i] == '"') {
				memcpy(piece, "\\\"", 2);
				n = 2;
			}
		} else {
			unsigned char c = (unsigned char)name[i];
			// One byte of the name takes five here: 0x07 becomes \\x07, with both backslashes in
			// the file.
			memcpy(piece, "\\\\x", 3);
			piece[3] = kHex[c >> 4];
			piece[4] = kHex[c & 0xf];
			n = 5;
			took = 1;
		}
		// Stopping at equality keeps the last byte of out for the terminator.
		if (used + n >= size)
			break;
		memcpy(out + used, piece, n);
		used += n;
		i += took;
	}
	out[used] = '\0';
	return used;
}

bool prom_label_take(const char *text, const char *end, char *name, size_t size)
{
	size_t len = 0;
	for (const char *c = text; c < end;) {
		char ch;
		if (*c != '\\') {
			ch = *c++;
		} else if (end - c >= 2 && c[1] == '"') {
			ch = '"';
			c += 2;
		} else {
			int hi, lo;
			if (end - c < 5 || c[1] != '\\' || c[2] != 'x' || (hi = hex_digit(c[3])) < 0 ||
			    (lo = hex_digit(c[4])) < 0)
				return false;
			ch = (char)(hi << 4 | lo);
			c += 5;
		}
		if (len + 1 >= size)
			return false;
		name[len++] = ch;
	}
	name[len] = '\0';
	// Only the one form that the name is written in: a kept byte written as
	// an escape, a control or a cut sequence written as it is, does not
	// count.
	char again[PROM_LABEL_MAX + 1];
	size_t n = prom_label_put(name, again, sizeof again);
	// The strlen test refuses an escaped zero byte, which would end the name early.
	return len > 0 && strlen(name) == len && n == (size_t)(end - text) && memcmp(again, text, n) == 0;
}
