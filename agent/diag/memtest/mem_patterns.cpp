// The memory test's patterns. The buffer is reached through volatile
// pointers: every word is really stored and really loaded again, not taken
// from what the compiler remembers it wrote.
#include "mem_patterns.h"

namespace {

enum pattern_id { WALKING_ONES, ADDRESS_IN_ADDRESS, RANDOM };

const char *const kPatternNames[] = {"walking-ones", "address-in-address", "random"};

constexpr size_t kPatternCount = sizeof kPatternNames / sizeof kPatternNames[0];
constexpr unsigned kWordBits = sizeof(mem_word) * 8;

// splitmix64: word i of the random pattern depends on the seed and i alone,
// so the verify pass makes the same words again without storing them.
uint64_t splitmix64(uint64_t seed, size_t i)
{
	uint64_t z = seed + ((uint64_t)i + 1) * 0x9E3779B97F4A7C15ull;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

// The word that pattern p puts at index i of the buffer at base.
inline mem_word pattern_word(size_t p, const volatile mem_word *base, size_t i, uint64_t seed)
{
	switch (p) {
	case WALKING_ONES:
		// A single one that moves one bit on with every word, so that
		// each data line of the word is the only one set in turn.
		return (mem_word)1 << (i % kWordBits);
	case ADDRESS_IN_ADDRESS:
		// Each word holds its own address: a word written to or read
		// from the wrong place shows as a wrong value.
		return (mem_word)(uintptr_t)(base + i);
	default:
		return (mem_word)splitmix64(seed, i);
	}
}

}  // namespace

extern "C" size_t mem_pattern_count(void)
{
	return kPatternCount;
}

extern "C" const char *mem_pattern_name(size_t p)
{
	return kPatternNames[p];
}

extern "C" void mem_fill(size_t p, volatile mem_word *buf, size_t words, uint64_t seed)
{
	for (size_t i = 0; i < words; i++)
		buf[i] = pattern_word(p, buf, i, seed);
}

extern "C" void mem_verify(size_t p, const volatile mem_word *buf, size_t words, uint64_t seed,
			   struct mem_mismatch *m)
{
	m->bad_words = 0;
	m->first = 0;
	m->expected = 0;
	m->found = 0;
	for (size_t i = 0; i < words; i++) {
		mem_word want = pattern_word(p, buf, i, seed);
		mem_word got = buf[i];
		if (got == want)
			continue;
		if (m->bad_words == 0) {
			m->first = i;
			m->expected = want;
			m->found = got;
		}
		m->bad_words++;
	}
}
