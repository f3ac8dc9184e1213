// Filling the simple formats of format_args.h without printf.
#include <stdarg.h>
#include <string.h>

#include "digits.h"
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

	void number(unsigned long long magnitude, bool negative, unsigned base, bool upper = false)
	{
		char digits[KIV_DIGITS_MAX];
		char *end = digits + sizeof digits - 1;
		char *p = digits_of(magnitude, base, end, upper);
		if (negative)
			*--p = '-';
		bytes(p, (size_t)(end - p));
	}

	void end() { text_[used_] = '\0'; }

private:
	char *text_;
	size_t room_;
	size_t used_ = 0;
};

__attribute__((format(printf, 2, 0))) bool fill(Filled &out, const char *format, va_list ap)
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
			out.number(magnitude_of(v), v < 0, 10);
			break;
		}
		case 'u': out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 10); break;
		case 'x': out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 16); break;
		case 'X': out.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false, 16, true); break;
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
