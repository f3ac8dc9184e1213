/*
 * How many bytes from the start of a text need no escape, looked at sixteen
 * (or eight) bytes at a time: the log's and the results stream's writers
 * copy such runs whole. A block that holds a byte to look at is left to the
 * caller's byte-by-byte loop, which decides; both writers ask the same
 * question of a byte from 0x80 up (does a UTF-8 sequence begin here?).
 */
#ifndef KIV_BYTE_SCAN_H
#define KIV_BYTE_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* Bytes from p (at most n) in whole blocks with no byte below 0x20, none
 * from 0x80 up, and none equal to stop1 or stop2. */
static inline size_t byte_scan_ascii(const unsigned char *p, size_t n, unsigned char stop1, unsigned char stop2)
{
	size_t i = 0;
#ifdef __SSE2__
	// As signed bytes, those from 0x80 up are below 0x20 too.
	const __m128i low = _mm_set1_epi8(0x20), a = _mm_set1_epi8((char)stop1), b = _mm_set1_epi8((char)stop2);
	for (; i + 16 <= n; i += 16) {
		__m128i v = _mm_loadu_si128((const __m128i *)(p + i));
		__m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)));
		if (_mm_movemask_epi8(odd) != 0)
			break;
	}
#endif
	const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
	for (; i + 8 <= n; i += 8) {
		uint64_t v;
		memcpy(&v, p + i, 8);
		uint64_t x = v ^ (ones * stop1), y = v ^ (ones * stop2);
		// A high bit set marks a byte from 0x80 up, below 0x20, or equal
		// to a stop byte.
		if (((v | ((v - ones * 0x20) & ~v) | ((x - ones) & ~x) | ((y - ones) & ~y)) & highs) != 0)
			break;
	}
	return i;
}

/* Length of the well-formed UTF-8 sequence at p (at most left bytes): 1 for
 * a byte below 0x80, 0 when the byte there begins none (a stray continuation
 * byte, an overlong form, a surrogate, past U+10FFFF or cut short). */
static inline size_t byte_utf8_length(const unsigned char *p, size_t left)
{
	unsigned char c = p[0];
	size_t n;
	unsigned min;
	unsigned cp;
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2; cp = c & 0x1f; min = 0x80;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3; cp = c & 0x0f; min = 0x800;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4; cp = c & 0x07; min = 0x10000;
	} else {
		return 0;
	}
	if (n > left)
		return 0;
	for (size_t i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		cp = (cp << 6) | (p[i] & 0x3f);
	}
	if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return n;
}

/* The same scan, copying to dst (room for n bytes) as it goes: the block
 * that holds a byte to look at may be stored too, but only the bytes that
 * the result counts are meant. */
static inline size_t byte_copy_ascii(unsigned char *dst, const unsigned char *p, size_t n, unsigned char stop1,
				     unsigned char stop2)
{
	size_t i = 0;
#ifdef __SSE2__
	const __m128i low = _mm_set1_epi8(0x20), a = _mm_set1_epi8((char)stop1), b = _mm_set1_epi8((char)stop2);
	for (; i + 16 <= n; i += 16) {
		__m128i v = _mm_loadu_si128((const __m128i *)(p + i));
		_mm_storeu_si128((__m128i *)(dst + i), v);
		__m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)));
		if (_mm_movemask_epi8(odd) != 0)
			return i;
	}
#endif
	size_t more = byte_scan_ascii(p + i, n - i, stop1, stop2);
	memcpy(dst + i, p + i, more);
	return i + more;
}

#endif
