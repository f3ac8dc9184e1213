// The standard test options as the library reads them: their letters, and
// the ranges of the numbers that -p, -i and -w take. The library's option
// parsing and a launcher's look at its command line before start-up both use
// these, so that both refuse the same words with the same texts.
#ifndef LIBTEST_STD_OPTIONS_H
#define LIBTEST_STD_OPTIONS_H

#include <getopt.h>
#include <stddef.h>

// For getopt_long; '+': parsing stops at the first word that is not an option.
extern const char kStdOptions[];
// --help asks for the usage, like -u.
extern const struct option kStdLongOptions[];

// Reads text, the value of -p, -i or -w, as a decimal number in that
// option's range (-p and -i: 1 to 2147483647; -w: 0 to instance_count, the count
// -i gave) into value. False, with the refusal (text 8301, its line end
// included) in why, when it is not one.
bool std_option_number(char option, const char *text, int instance_count, int &value, char *why, size_t size);

#endif
