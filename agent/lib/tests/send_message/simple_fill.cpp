// Filling the simple formats of format_args.h without printf.
#include <stdarg.h>
#include <string.h>

#include "format_args.h"

namespace kiv_format {
namespace {

// The text being filled: what does not fit in cap - 1 characters is cut.
class Filled {
public:
	Filled(char *text, size_t cap) : text_(text), room_(cap - 1) {}

	void bytes(const char *s, size_t n)
	{
		size_t take = n < room_ - used_ ? n : room_ - used_;
		memcpy(text_ + used_, s, take);
		used_ += take;
	}

	// Only what can still fit is looked at: printf would read the whole
	// string, and nothing of it past the cut is shown.
	void string(const char *s) { bytes(s, strnlen(s, room_ - used_)); }

	void number(unsigned long long magnitude, bool negative, unsigned base, const char *digit_set)
	{
		char digits[24];
		char *p = digits + sizeof digits;
		do
			*--p = digit_set[magnitude % base];
		while ((magnitude /= base) != 0);
		if (negative)
			*--p = '-';
		bytes(p, (size_t)(digits + sizeof digits - p));
	}

	void end() { text_[used_] = '\0'; }

private:
	char *text_;
	size_t room_;
	size_t used_ = 0;
};

bool fill(Filled &out, const char *format, va_list ap)
{
	for (const char *p = format;;) {
		const char *literal = p;
		p = strchrnul(p, '%');
		out.bytes(literal, (size_t)(p - literal));
		if (*p == '\0')
			return true;
		p++;
		bool is_long = *p == 'l';
		if (is_long)
			p++;
		switch (*p++) {
		case '%': out.bytes("%", 1); break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (s == nullptr)
				return false;
			out.string(s);
			break;
		}
		case 'c': {
			char c = (char)(unsigned char)va_arg(ap, int);
			out.bytes(&c, 1);
			break;
		}
		case 'd':
		case 'i': {
			long long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
			unsigned long long magnitude = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
			out.number(magnitude, v < 0, 10, "0123456789");
			break;
		}
		case 'u': out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 10, "0123456789"); break;
		case 'x':
			out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 16, "0123456789abcdef");
			break;
		case 'X':
			out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 16, "0123456789ABCDEF");
			break;
		default: return false;	// not a simple format after all
		}
	}
}

}  // namespace

bool fill_simple(char *text, size_t cap, const char *format, va_list args)
{
	if (cap == 0)
		return true;
	Filled out(text, cap);
	va_list ap;
	va_copy(ap, args);
	bool filled = fill(out, format, ap);
	va_end(ap);
	if (filled)
		out.end();
	return filled;
}

}  // namespace kiv_format
