#include "format_args.h"

#include <printf.h>
#include <string.h>

namespace kiv_format {
namespace {

constexpr int kUnset = -1;

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Reads a decimal number of at most 9 digits at p; -1 when there is none or
// it is longer.
int read_number(const char *&p)
{
	const char *start = p;
	int value = 0;
	while (is_digit(*p)) {
		if (p - start >= 9)
			return -1;
		value = value * 10 + (*p - '0');
		p++;
	}
	return p == start ? -1 : value;
}

// A "N$" argument number at p (consumed), as a position from 0; -1 when
// there is none (p unchanged).
int read_position(const char *&p)
{
	const char *q = p;
	int n = read_number(q);
	if (n <= 0 || *q != '$')
		return -1;
	p = q + 1;
	return n - 1;
}

ArgType type_of(int pa, bool long_long_integer)
{
	if (pa & PA_FLAG_PTR)
		return ArgType::WrittenBack;
	int flags = pa & PA_FLAG_MASK;
	bool long_long_is_long = sizeof(long) == sizeof(long long);
	switch (pa & ~PA_FLAG_MASK) {
	case PA_INT:
		if ((flags & PA_FLAG_LONG_LONG) || long_long_integer)
			return long_long_is_long ? ArgType::Long : ArgType::LongLong;
		if (flags & PA_FLAG_LONG)
			return ArgType::Long;
		return ArgType::Int;
	case PA_CHAR:
	case PA_WCHAR: return ArgType::Int;
	case PA_STRING: return ArgType::String;
	case PA_WSTRING: return ArgType::WideString;
	case PA_POINTER: return ArgType::Pointer;
	case PA_FLOAT:
	case PA_DOUBLE: return (flags & PA_FLAG_LONG_DOUBLE) ? ArgType::LongDouble : ArgType::Double;
	default: return ArgType::None;	// a type of no printf conversion
	}
}

// One conversion as the walk splits it.
struct Conversion {
	int position;		// "N$" of its value, or -1
	int star_positions[2];	// "*M$" of width and precision: -1 unnumbered
	int stars;		// '*' widths and precisions
	char length[3];
	char letter;
};

// Splits the conversion that begins after the '%' at p; returns false
// when the text ends inside it. p is left after its conversion letter.
bool split_conversion(const char *&p, Conversion &s)
{
	s = Conversion{-1, {-1, -1}, 0, {0, 0, 0}, 0};
	s.position = read_position(p);
	while (*p != '\0' && strchr(" +-#0'I", *p) != nullptr)
		p++;
	if (*p == '*') {
		p++;
		s.star_positions[s.stars++] = read_position(p);
	} else {
		while (is_digit(*p))
			p++;
	}
	if (*p == '.') {
		p++;
		if (*p == '*') {
			p++;
			s.star_positions[s.stars++] = read_position(p);
		} else {
			while (is_digit(*p))
				p++;
		}
	}
	switch (*p) {
	case 'h':
	case 'l':
		s.length[0] = *p++;
		if (*p == s.length[0])
			s.length[1] = *p++;
		break;
	case 'L':
	case 'q':
	case 'j':
	case 'z':
	case 'Z':
	case 't': s.length[0] = *p++; break;
	default: break;
	}
	if (*p == '\0')
		return false;
	s.letter = *p++;
	return true;
}

// The type of the value that the conversion's letter and length take, as
// this C library reads it; -1 when it takes none.
int value_pa_type(const Conversion &s)
{
	char conversion[8];
	size_t n = 0;
	conversion[n++] = '%';
	for (size_t i = 0; i < sizeof s.length && s.length[i] != '\0'; i++)
		conversion[n++] = s.length[i];
	conversion[n++] = s.letter;
	conversion[n] = '\0';
	int type = kUnset;
	if (parse_printf_format(conversion, 1, &type) != 1)
		return kUnset;
	return type;
}

// printf reads "%Ld" and "%qd" as long long, where its parser names int.
bool long_long_integer(const Conversion &s, int pa)
{
	return (pa & ~PA_FLAG_MASK) == PA_INT && !(pa & PA_FLAG_PTR) &&
	       (s.length[0] == 'L' || s.length[0] == 'q');
}

// A conversion that fill_simple takes, spelled in `spelled` characters
// after its '%': nothing but its length and letter.
bool is_simple(const Conversion &s, size_t spelled)
{
	if (s.length[0] == '\0')
		return spelled == 1 && strchr("%scdiuxX", s.letter) != nullptr;
	return s.length[0] == 'l' && s.length[1] == '\0' && spelled == 2 && strchr("diuxX", s.letter) != nullptr;
}

struct Walk {
	FormatArgs &out;
	int raw[kMaxArgs];	// the parser's type of each position, as first met
	bool numbered = false;
	bool unnumbered = false;

	explicit Walk(FormatArgs &o) : out(o)
	{
		for (int &r : raw)
			r = kUnset;
	}

	bool take(int position, int pa, ArgType type, const Conversion *value_of)
	{
		if (position < 0 || position >= kMaxArgs || type == ArgType::None)
			return false;
		// Two conversions may read one position ("%1$d %1$hx") when they
		// read it as one type.
		if (raw[position] != kUnset && out.types[position] != type)
			return false;
		if (raw[position] == kUnset)
			raw[position] = pa;
		out.types[position] = type;
		if (value_of != nullptr && out.letter[position] == 0) {
			out.letter[position] = value_of->letter;
			memcpy(out.length[position], value_of->length, sizeof out.length[position]);
		}
		if (position + 1 > out.count)
			out.count = position + 1;
		return true;
	}

	bool add(const Conversion &s)
	{
		int pa = value_pa_type(s);
		bool takes_value = pa != kUnset;
		bool any_numbered = s.position >= 0;
		bool any_unnumbered = takes_value && s.position < 0;
		for (int i = 0; i < s.stars; i++) {
			if (s.star_positions[i] >= 0)
				any_numbered = true;
			else
				any_unnumbered = true;
		}
		numbered = numbered || any_numbered;
		unnumbered = unnumbered || any_unnumbered;
		if (numbered && unnumbered)
			return false;

		// Unnumbered: the width, the precision, then the value, in turn.
		for (int i = 0; i < s.stars; i++) {
			int at = s.star_positions[i] >= 0 ? s.star_positions[i] : out.count;
			if (!take(at, PA_INT, ArgType::Int, nullptr))
				return false;
		}
		if (!takes_value)
			return true;
		if (pa & PA_FLAG_PTR)
			out.writes_back = true;
		int at = s.position >= 0 ? s.position : out.count;
		ArgType type = type_of(pa, long_long_integer(s, pa));
		// printf reads "%ls" through a wchar_t pointer, where its parser
		// names a char pointer.
		if (type == ArgType::String && s.length[0] == 'l')
			type = ArgType::WideString;
		return take(at, pa, type, &s);
	}

	// The walk must agree with the C library's parser of the whole text.
	bool agrees_with_parser(const char *format) const
	{
		int whole[kMaxArgs];
		for (int &w : whole)
			w = kUnset;
		size_t n = parse_printf_format(format, kMaxArgs, whole);
		if (n != (size_t)out.count)
			return false;
		for (int i = 0; i < out.count; i++)
			if (raw[i] == kUnset || whole[i] == kUnset || type_of(whole[i], false) != type_of(raw[i], false))
				return false;
		return true;
	}
};

}  // namespace

void scan_format(const char *format, FormatArgs &out)
{
	memset(&out, 0, sizeof out);
	Walk walk(out);
	bool ok = true, simple = true;
	for (const char *p = format; ok && *p != '\0';) {
		if (*p++ != '%')
			continue;
		const char *spelled = p;
		Conversion s;
		ok = split_conversion(p, s) && walk.add(s);
		simple = simple && ok && is_simple(s, (size_t)(p - spelled));
	}
	if (ok && out.count > kMaxArgs)
		ok = false;
	out.usable = ok && walk.agrees_with_parser(format);
	out.simple = out.usable && simple && !out.writes_back;
	if (!out.usable)
		out.count = 0;
}

bool same_argument_types(const FormatArgs &a, const FormatArgs &b)
{
	if (a.count != b.count)
		return false;
	for (int i = 0; i < a.count; i++)
		if (a.types[i] != b.types[i])
			return false;
	return true;
}

}  // namespace kiv_format
