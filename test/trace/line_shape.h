// Report lines in a form that compares whole: the digits of the time stamp
// become '#' and a processor suffix "(P<n>)" after the second test name goes,
// so that only what a test can know remains.
#ifndef TEST_TRACE_LINE_SHAPE_H
#define TEST_TRACE_LINE_SHAPE_H

#include <ctype.h>

#include <string>

// "%x %X" in the C locale: MM/DD/YY HH:MM:SS.
constexpr size_t kStampLen = 17;

inline std::string line_shape(std::string line)
{
	size_t stamp = line.find(' ');
	if (stamp == std::string::npos || line.size() < stamp + 1 + kStampLen)
		return line;
	for (size_t i = stamp + 1; i < stamp + 1 + kStampLen; i++)
		if (isdigit((unsigned char)line[i]))
			line[i] = '#';
	size_t name = stamp + 1 + kStampLen + 1;
	size_t name_end = line.find(' ', name);
	if (name_end == std::string::npos)
		return line;
	size_t suffix = line.rfind("(P", name_end);
	if (suffix != std::string::npos && suffix > name && line[name_end - 1] == ')')
		line.erase(suffix, name_end - suffix);
	return line;
}

#endif
