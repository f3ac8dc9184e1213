// The standard options' letters and the ranges of their numbers.
#include "std_options.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib_text.h"

const char kStdOptions[] = "+vrcudstelnfp:i:w:o:";
const struct option kStdLongOptions[] = {{"help", no_argument, nullptr, 'u'}, {nullptr, 0, nullptr, 0}};

namespace {

constexpr long kLargestCount = 2147483647;

// The whole of text as a decimal number from low to high (a sign allowed, no
// blanks, nothing after it).
bool read_number(const char *text, long low, long high, int &value)
{
	if (text[0] == '\0' || isspace((unsigned char)text[0]))
		return false;
	errno = 0;
	char *end;
	long number = strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || number < low || number > high)
		return false;
	value = (int)number;
	return true;
}

}  // namespace

bool std_option_number(char option, const char *text, int instance_count, int &value, char *why, size_t size)
{
	long low = option == 'w' ? 0 : 1;
	long high = option == 'w' ? instance_count : kLargestCount;
	if (read_number(text, low, high, value))
		return true;
	snprintf(why, size, lib_text(8301, "Invalid value \"%.64s\" for -%c (%ld to %ld)\n"), text, option, low, high);
	return false;
}
