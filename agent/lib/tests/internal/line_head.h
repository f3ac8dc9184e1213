// The head of a report line, put together piece by piece: every report
// builds one, and a format parsed for each would cost more than the copying.
// Like snprintf, it cuts what does not fit and keeps the text terminated.
#ifndef LIBTEST_LINE_HEAD_H
#define LIBTEST_LINE_HEAD_H

#include <stddef.h>
#include <string.h>

class LineHead {
public:
	LineHead(char *out, size_t cap) : out_(out), cap_(cap) { out_[0] = '\0'; }

	LineHead &text(const char *s) { return bytes(s, strlen(s)); }

	LineHead &number(int value)
	{
		char digits[16];
		char *p = digits + sizeof digits;
		unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
		do
			*--p = (char)('0' + magnitude % 10);
		while ((magnitude /= 10) != 0);
		if (value < 0)
			*--p = '-';
		return bytes(p, (size_t)(digits + sizeof digits - p));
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
