// Integers written as digits by the report paths, which write them too often
// for printf's own set-up to be worth its cost.
#ifndef LIBTEST_DIGITS_H
#define LIBTEST_DIGITS_H

// Room for any unsigned long long in base 8 or above, a sign and a
// terminator.
enum { KIV_DIGITS_MAX = 24 };

// Writes value in base (8, 10 or 16; upper-case letters when upper) so that
// it ends at end, puts a terminator at end, and returns where it begins.
inline char *digits_of(unsigned long long value, unsigned base, char *end, bool upper = false)
{
	const char *digit = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	*end = '\0';
	do {
		*--end = digit[value % base];
		value /= base;
	} while (value != 0);
	return end;
}

// The magnitude of value, the most negative one's included.
inline unsigned long long magnitude_of(long long value)
{
	return value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
}

#endif
