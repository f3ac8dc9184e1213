#include "json_text.h"

#include "byte_scan.h"

#include <stdio.h>
#include <string.h>

namespace {

bool put(struct json_text *j, const char *bytes, size_t n)
{
	json_bytes(j, bytes, n);
	return !j->full;
}

// How many bytes from p (at most n) need no escape: printable ASCII other
// than the quote and the backslash.
size_t plain_run(const unsigned char *p, size_t n)
{
	size_t i = byte_scan_ascii(p, n, '"', '\\');
	while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\')
		i++;
	return i;
}

}  // namespace

void json_init(struct json_text *j, char *buf, size_t cap)
{
	j->buf = buf;
	j->cap = cap;
	j->len = 0;
	j->full = cap == 0;
	if (cap > 0)
		buf[0] = '\0';
}

void json_str(struct json_text *j, const char *text, size_t len)
{
	// The closing quote is kept room for, so a cut string still ends.
	if (!put(j, "\"", 1))
		return;
	const unsigned char *p = (const unsigned char *)text;
	size_t i = 0;
	size_t cap = j->cap;
	j->cap = cap - 1;
	while (i < len && !j->full) {
		unsigned char c = p[i];
		// Runs of plain characters go in one copy; where the rest fits
		// with room to spare, copied while they are looked at.
		size_t run;
		if (!j->full && j->len + (len - i) + 16 < j->cap) {
			run = byte_copy_ascii((unsigned char *)j->buf + j->len, p + i, len - i, '"', '\\');
			while (i + run < len && p[i + run] >= 0x20 && p[i + run] < 0x80 && p[i + run] != '"' &&
			       p[i + run] != '\\') {
				j->buf[j->len + run] = (char)p[i + run];
				run++;
			}
			j->len += run;
			j->buf[j->len] = '\0';
			i += run;
			if (run > 0)
				continue;
		} else {
			run = plain_run(p + i, len - i);
		}
		if (run > 0) {
			if (!put(j, text + i, run))
				break;
			i += run;
			continue;
		}
		char esc[8];
		if (c == '"' || c == '\\') {
			esc[0] = '\\';
			esc[1] = (char)c;
			put(j, esc, 2);
			i++;
		} else if (c < 0x20) {
			const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
			if (named != nullptr) {
				put(j, named, 2);
			} else {
				snprintf(esc, sizeof esc, "\\u%04x", c);
				put(j, esc, 6);
			}
			i++;
		} else {
			size_t n = byte_utf8_length(p + i, len - i);
			if (n > 0) {
				put(j, text + i, n);
				i += n;
			} else {
				esc[0] = (char)(0xc0 | (c >> 6));
				esc[1] = (char)(0x80 | (c & 0x3f));
				put(j, esc, 2);
				i++;
			}
		}
	}
	bool cut = j->full;
	j->cap = cap;
	j->full = false;
	put(j, "\"", 1);
	j->full = cut || j->full;
}

void json_cstr(struct json_text *j, const char *text)
{
	json_str(j, text, strlen(text));
}

void json_long(struct json_text *j, long value)
{
	// Written from the last digits back, two at a time; the magnitude as
	// unsigned, so that the most negative value has one too.
	static const char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
				     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
				     "8081828384858687888990919293949596979899";
	char digits[24];
	size_t at = sizeof digits;
	unsigned long left = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
	while (left >= 100) {
		unsigned pair = (unsigned)(left % 100);
		left /= 100;
		at -= 2;
		memcpy(digits + at, kPairs + 2 * pair, 2);
	}
	if (left >= 10) {
		at -= 2;
		memcpy(digits + at, kPairs + 2 * left, 2);
	} else {
		digits[--at] = (char)('0' + left);
	}
	if (value < 0)
		digits[--at] = '-';
	put(j, digits + at, sizeof digits - at);
}
