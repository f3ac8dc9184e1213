/*
 * The memory test's patterns: each gives the word that belongs at every
 * index of a buffer, so that a pass can write the whole buffer first and then
 * read every word back against the pattern.
 */
#ifndef MEM_PATTERNS_H
#define MEM_PATTERNS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A machine word: wide enough to hold its own address. */
typedef uintptr_t mem_word;

/* Number of patterns; they are numbered from 0. */
size_t mem_pattern_count(void);

/* The name of pattern p, e.g. "walking-ones". */
const char *mem_pattern_name(size_t p);

/* Writes pattern p over words words of buf; seed drives the random one. */
void mem_fill(size_t p, volatile mem_word *buf, size_t words, uint64_t seed);

struct mem_mismatch {
	size_t bad_words;	/* words that differ from the pattern */
	size_t first;		/* index of the first of them */
	mem_word expected;	/* the pattern's word there */
	mem_word found;		/* the word read back there */
};

/* Reads every word of buf back and compares it with pattern p. */
void mem_verify(size_t p, const volatile mem_word *buf, size_t words, uint64_t seed,
		struct mem_mismatch *m);

#ifdef __cplusplus
}
#endif

#endif
