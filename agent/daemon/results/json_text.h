/*
 * A JSON text built in a fixed buffer. Strings are written as valid UTF-8:
 * a byte that does not begin or continue a well-formed sequence stands for
 * the Latin-1 character of the same value. A text that does not fit is cut
 * at a character boundary and marks the builder as full.
 */
#ifndef DIAGMOND_JSON_TEXT_H
#define DIAGMOND_JSON_TEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

struct json_text {
	char *buf;
	size_t cap;		/* bytes of buf, room for a terminating zero included */
	size_t len;
	bool full;		/* something did not fit */
};

void json_init(struct json_text *j, char *buf, size_t cap);
/* Appends n bytes as they are (JSON punctuation, numbers, names); keeps one
 * byte for the zero, and a piece that does not fit is dropped whole. */
static inline void json_bytes(struct json_text *j, const char *bytes, size_t n)
{
	if (j->full || j->len + n >= j->cap) {
		j->full = true;
		return;
	}
	memcpy(j->buf + j->len, bytes, n);
	j->len += n;
	j->buf[j->len] = '\0';
}
/* The same for a zero-terminated text; a literal's length is known when
 * this is compiled. */
static inline void json_raw(struct json_text *j, const char *text)
{
	json_bytes(j, text, strlen(text));
}
/* Appends a JSON string literal, quotes included, of len bytes of text. */
void json_str(struct json_text *j, const char *text, size_t len);
/* The same for a zero-terminated text. */
void json_cstr(struct json_text *j, const char *text);
void json_long(struct json_text *j, long value);

#endif
