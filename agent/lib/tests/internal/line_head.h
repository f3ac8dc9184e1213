// The head of a report line, put together piece by piece: every report
// builds one, and a format parsed for each would cost more than the copying.
// Like snprintf, it cuts what does not fit and keeps the text terminated.
#ifndef LIBTEST_LINE_HEAD_H
#define LIBTEST_LINE_HEAD_H

#include <stddef.h>
#include <string.h>

#include "digits.h"

class LineHead {
public:
	LineHead(char *out, size_t cap) : out_(out), cap_(cap) { out_[0] = '\0'; }

	LineHead &text(const char *s) { return bytes(s, strlen(s)); }

	LineHead &number(int value)
	{
		char digits[KIV_DIGITS_MAX];
		char *end = digits + sizeof digits - 1;
		char *p = digits_of(magnitude_of(value), 10, end);
		if (value < 0)
			*--p = '-';
		return bytes(p, (size_t)(end - p));
	}

	const char *str() const { return out_; }
	size_t length() const { return used_; }

private:
	LineHead &bytes(const char *s, size_t n)
	{
		size_t room = cap_ - 1 - used_;
		if (n > room)
			n = room;
		memcpy(out_ + used_, s, n);
		used_ += n;
		out_[used_] = '\0';
		return *this;
	}

	char *out_;
	size_t cap_;
	size_t used_ = 0;
};

#endif
