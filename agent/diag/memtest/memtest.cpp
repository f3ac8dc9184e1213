// memtest: the memory test. It maps a buffer of the size that -o size= sets,
// then in each pass writes every pattern over the whole buffer and reads it
// back, and reports one INFO per pattern and pass, or an ERROR with probable
// causes and recommended actions that names the first bad address and the
// expected and found words.
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "diag_common.h"
#include "libtest.h"
#include "mem_patterns.h"

namespace {

constexpr size_t kSizeMin = sizeof(mem_word);
constexpr size_t kSizeMax = (size_t)1 << 30;	// 1 GiB
constexpr size_t kSizeDefault = (size_t)1 << 20;
constexpr char kArgList[] = "item[,item...]";
constexpr char kFlipPrefix[] = "flip:";
// Room for a word, an address or a seed as hexadecimal text.
constexpr size_t kHexText = 2 + 2 * sizeof(uint64_t) + 1;

// What -o asked for.
size_t opt_size = kSizeDefault;
int opt_seed_given = 0;
uint64_t opt_seed = 0;
int opt_flip_given = 0;
unsigned long long opt_flip_offset = 0;
char opt_flip_item[DIAG_ITEM_MAX + 1];	// the item that asked for it

// A size word: digits and one optional suffix K, M or G (powers of 1024).
// 0 with *out set when it is a size within the bounds; -1 otherwise.
int parse_size(const char *word, size_t *out)
{
	if (word == nullptr || !isdigit((unsigned char)word[0]))
		return -1;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(word, &end, 10);
	if (errno != 0)
		return -1;
	unsigned long long unit = 1;
	switch (toupper((unsigned char)*end)) {
	case '\0':
		break;
	case 'K':
		unit = 1ull << 10;
		break;
	case 'M':
		unit = 1ull << 20;
		break;
	case 'G':
		unit = 1ull << 30;
		break;
	default:
		return -1;
	}
	if (*end != '\0' && end[1] != '\0')
		return -1;
	if (v > kSizeMax / unit)
		return -1;
	v *= unit;
	if (v < kSizeMin || v % sizeof(mem_word) != 0)
		return -1;
	*out = (size_t)v;
	return 0;
}

enum diag_item_result mem_item(const char *key, const char *value, const char *item)
{
	if (strcmp(key, "size") == 0) {
		if (parse_size(value, &opt_size) != 0) {
			kiv_message(0, KIV_ERROR, nullptr, 6002, item, (int)sizeof(mem_word), (int)kSizeMin);
			return DIAG_ITEM_REFUSED;
		}
		return DIAG_ITEM_ACCEPTED;
	}
	if (strcmp(key, "seed") == 0) {
		unsigned long long seed;
		if (diag_parse_number(value, UINT64_MAX, &seed) != 0) {
			kiv_message(0, KIV_ERROR, nullptr, 6003, item);
			return DIAG_ITEM_REFUSED;
		}
		opt_seed = seed;
		opt_seed_given = 1;
		return DIAG_ITEM_ACCEPTED;
	}
	if (strcmp(key, "inject") == 0) {
		// Whether the offset lies inside the buffer is known only once
		// every item has been read.
		if (value == nullptr || strncmp(value, kFlipPrefix, sizeof kFlipPrefix - 1) != 0 ||
		    diag_parse_number(value + sizeof kFlipPrefix - 1, ULLONG_MAX, &opt_flip_offset) != 0) {
			kiv_message(0, KIV_ERROR, nullptr, 6004, item);
			return DIAG_ITEM_REFUSED;
		}
		opt_flip_given = 1;
		snprintf(opt_flip_item, sizeof opt_flip_item, "%s", item);
		return DIAG_ITEM_ACCEPTED;
	}
	return DIAG_ITEM_UNKNOWN;
}

void hex_text(char *buf, size_t size, uint64_t v, int digits)
{
	snprintf(buf, size, "0x%0*" PRIx64, digits, v);
}

void report_bad_words(const char *pattern, int pass, int passes, const volatile mem_word *buf,
		      const struct mem_mismatch *m)
{
	char address[kHexText], expected[kHexText], found[kHexText];
	hex_text(address, sizeof address, (uint64_t)(uintptr_t)(buf + m->first), 0);
	hex_text(expected, sizeof expected, m->expected, (int)(2 * sizeof(mem_word)));
	hex_text(found, sizeof found, m->found, (int)(2 * sizeof(mem_word)));
	const char *causes = err_causes("faulty memory module (DIMM) holding the address",
					"fault in the memory controller or the memory bus",
					"memory overheating or an unstable supply voltage", (char *)nullptr);
	const char *cause_action = err_actions(causes, "run memtest again to confirm the fault",
					       "look in the system event log for corrected and uncorrected memory errors",
					       "replace the memory module that holds the address", (char *)nullptr);
	send_message(0, KIV_ERROR, cause_action,
		     diag_text(6001, "Pattern %s, pass %d of %d: %d word(s) wrong; first bad address %s "
				     "(offset %d): expected %s, found %s."),
		     pattern, pass, passes, (int)m->bad_words, address,
		     (int)(m->first * sizeof(mem_word)), expected, found);
}

// Writes pattern p over the buffer, reads it back, and reports the outcome.
// True when every word came back as written.
bool test_pattern(size_t p, int pass, int passes, volatile mem_word *buf, size_t words, uint64_t seed)
{
	diag_enter("test_pattern");
	const char *name = mem_pattern_name(p);

	trace_before("write");
	mem_fill(p, buf, words, seed);
	if (opt_flip_given)
		((volatile unsigned char *)buf)[opt_flip_offset] ^= 1u;
	trace_after("write");

	trace_before("verify");
	struct mem_mismatch m;
	mem_verify(p, buf, words, seed, &m);
	trace_after("verify");

	if (m.bad_words > 0)
		report_bad_words(name, pass, passes, buf, &m);
	else
		kiv_message(0, KIV_INFO, nullptr, 2001, name, pass, passes, (int)words);
	diag_leave();
	return m.bad_words == 0;
}

}  // namespace

int main(int argc, char **argv)
{
	diag_set_device("mem");
	// Connectivity mode has nothing to offer for memory.
	test_modes = 2 | 4;
	test_init(argc, argv, process_args, test_usage, kArgList);

	int passes = pass_count;
	if (passes < 1)
		kiv_message(96, KIV_FATAL, nullptr, 8002, passes);
	if (opt_flip_given && opt_flip_offset >= opt_size)
		kiv_message(96, KIV_FATAL, nullptr, 8003, opt_flip_item, (int)opt_size);
	uint64_t seed = opt_seed_given ? opt_seed : (uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32);

	diag_enter("memtest");
	trace_before("map buffer");
	void *map = mmap(nullptr, opt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED) {
		kiv_message(0, KIV_FATAL, nullptr, 8001, (int)opt_size, strerror(errno));
		test_end();
	}
	trace_after("map buffer");
	volatile mem_word *buf = (volatile mem_word *)map;
	size_t words = opt_size / sizeof(mem_word);

	char base[kHexText], seed_text[kHexText];
	hex_text(base, sizeof base, (uint64_t)(uintptr_t)map, 0);
	hex_text(seed_text, sizeof seed_text, seed, 0);
	kiv_message(0, KIV_INFO, nullptr, 2000, (int)opt_size, (int)words, (int)sizeof(mem_word), base,
		    passes, seed_text);

	int failed = 0;
	for (int pass = 1; pass <= passes; pass++)
		for (size_t p = 0; p < mem_pattern_count(); p++)
			if (!test_pattern(p, pass, passes, buf, words, seed))
				failed++;

	kiv_message(0, KIV_INFO, nullptr, 2002, (int)mem_pattern_count(), passes, failed);
	trace_before("unmap buffer");
	if (munmap(map, opt_size) != 0)
		kiv_message(0, KIV_ERROR, nullptr, 6005, strerror(errno));
	trace_after("unmap buffer");
	diag_leave();
	test_end();
}

// ---- The library's hooks ----

// Nothing to undo: the buffer goes with the process. Unmapping it here, on
// the library's thread that ends the run, could pull it from under the main
// loop while it still writes.
extern "C" void clean_up(void) {}

extern "C" int process_args(char *text)
{
	return diag_parse_items(text, mem_item);
}

extern "C" void test_usage(void)
{
	diag_show_usage();
}

extern "C" void msg_callback(long type, char *text)
{
	(void)type;
	diag_show_message(text);
}
