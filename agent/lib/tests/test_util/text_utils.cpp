// Small text operations: error texts, test and version numbers, lengths and a
// path check.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libtest.h"

namespace {

constexpr int kNoTestId = 999;
constexpr int kNoSccsVersion = 99;
constexpr int kNoVersionId = 999;
// The '.' of a version text is looked for among its first six characters.
constexpr int kSccsDotSpan = 6;
// 19 digits and the terminator.
constexpr size_t kVersionDigitsSize = 20;
// A version id has at least three digits: 2 is 200.
constexpr size_t kVersionMinDigits = 3;
constexpr size_t kErrTextSize = 1024;

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// The decimal number at text read the way atoi reads it (leading blanks, an
// optional sign, digits), held to the range of an int.
int atoi_bounded(const char *text)
{
	long v = strtol(text, nullptr, 10);
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return (int)v;
}

}  // namespace

extern "C" char *errmsg(int errnum)
{
	static char err_text[kErrTextSize];
	// strerror makes up a text for a number it does not know; only a number
	// with a description of its own counts as mapped.
	if (errnum >= 0 && strerrordesc_np(errnum) != nullptr)
		return strerror(errnum);
	snprintf(err_text, sizeof err_text, "Error: Can not map errnum %x", (unsigned)errnum);
	return err_text;
}

extern "C" int get_test_id(const char *name, char **list)
{
	if (name == nullptr || list == nullptr)
		return kNoTestId;
	for (int i = 0; list[i] != nullptr; i++)
		if (strcmp(list[i], name) == 0)
			return i;
	return kNoTestId;
}

extern "C" int get_sccs_version(const char *text)
{
	if (text == nullptr)
		return kNoSccsVersion;
	for (int i = 0; i < kSccsDotSpan && text[i] != '\0'; i++)
		if (text[i] == '.')
			return atoi_bounded(text + i + 1);
	return kNoSccsVersion;
}

extern "C" int get_version_id(const char *text)
{
	static char digits[kVersionDigitsSize];
	if (text == nullptr || !is_digit(text[0]))
		return kNoVersionId;

	// Digits past the 19th do not fit and are not taken.
	size_t n = 0;
	for (const char *p = text; *p != '\0' && n < sizeof digits - 1; p++) {
		if (*p == '.')
			continue;
		digits[n++] = is_digit(*p) ? *p : '0';
	}
	while (n < kVersionMinDigits)
		digits[n++] = '0';
	digits[n] = '\0';

	// A value past the int range is held at its largest value.
	long long v = 0;
	for (size_t i = 0; i < n && v <= INT_MAX; i++)
		v = v * 10 + (digits[i] - '0');
	return v > INT_MAX ? INT_MAX : (int)v;
}

extern "C" int n_strlen(const char *s)
{
	if (s == nullptr)
		return 0;
	size_t len = strlen(s);
	return len > (size_t)INT_MAX ? INT_MAX : (int)len;
}

extern "C" int path_ok(const char *path)
{
	if (path == nullptr)
		return 0;
	// Opening must not wait for a writer (a FIFO) or adopt a terminal.
	int path_fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (path_fd == -1)
		return 0;
	struct stat st;
	if (fstat(path_fd, &st) != 0) {
		close(path_fd);
		return 0;
	}
	close(path_fd);
	return 1;
}
