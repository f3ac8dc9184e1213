#include "value_list.h"

#include <ctype.h>
#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kMaxArguments = 64;

enum class ArgKind : unsigned char {
	Int,
	Long,
	LongLong,
	IntMax,
	Size,
	PtrDiff,
	Double,
	LongDouble,
	Pointer
};

struct ArgValue {
	ArgKind kind;
	union {
		long long i;
		double d;
		long double ld;
		const void *p;
	};
};

enum class Length { None, Char, Short, Long, LongLong, LongDouble, IntMax, Size, PtrDiff };

ArgKind integer_kind(Length len)
{
	switch (len) {
	case Length::Long: return ArgKind::Long;
	case Length::LongLong:
	case Length::LongDouble: return ArgKind::LongLong;
	case Length::IntMax: return ArgKind::IntMax;
	case Length::Size: return ArgKind::Size;
	case Length::PtrDiff: return ArgKind::PtrDiff;
	default: return ArgKind::Int;
	}
}

// The kinds of the arguments that printf takes for fmt, in order. Returns their
// number, or -1 when it cannot tell (positional arguments, too many).
int printf_argument_kinds(const char *fmt, ArgKind *kinds, int max)
{
	int n = 0;
	auto add = [&](ArgKind k) {
		if (n >= max)
			return false;
		kinds[n++] = k;
		return true;
	};
	for (const char *p = fmt; *p != '\0'; p++) {
		if (*p != '%')
			continue;
		p++;
		if (*p == '%')
			continue;
		const char *digits = p;
		while (isdigit((unsigned char)*digits))
			digits++;
		if (*digits == '$')
			return -1;
		while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr)
			p++;
		if (*p == '*') {
			if (!add(ArgKind::Int))
				return -1;
			p++;
		} else {
			while (isdigit((unsigned char)*p))
				p++;
		}
		if (*p == '.') {
			p++;
			if (*p == '*') {
				if (!add(ArgKind::Int))
					return -1;
				p++;
			} else {
				while (isdigit((unsigned char)*p))
					p++;
			}
		}
		Length len = Length::None;
		switch (*p) {
		case 'h':
			len = (p[1] == 'h') ? Length::Char : Length::Short;
			p += (p[1] == 'h') ? 2 : 1;
			break;
		case 'l':
			len = (p[1] == 'l') ? Length::LongLong : Length::Long;
			p += (p[1] == 'l') ? 2 : 1;
			break;
		case 'q': len = Length::LongLong; p++; break;
		case 'L': len = Length::LongDouble; p++; break;
		case 'j': len = Length::IntMax; p++; break;
		case 'z':
		case 'Z': len = Length::Size; p++; break;
		case 't': len = Length::PtrDiff; p++; break;
		default: break;
		}
		bool ok = true;
		switch (*p) {
		case 'd':
		case 'i':
		case 'o':
		case 'u':
		case 'x':
		case 'X': ok = add(integer_kind(len)); break;
		case 'e':
		case 'E':
		case 'f':
		case 'F':
		case 'g':
		case 'G':
		case 'a':
		case 'A': ok = add(len == Length::LongDouble ? ArgKind::LongDouble : ArgKind::Double); break;
		case 'c':
		case 'C': ok = add(ArgKind::Int); break;
		case 's':
		case 'S':
		case 'p':
		case 'n': ok = add(ArgKind::Pointer); break;
		case '\0': return n;
		default: break;	// %m and unknown conversions take no argument
		}
		if (!ok)
			return -1;
	}
	return n;
}

int read_arguments(const char *fmt, va_list args, ArgValue *values)
{
	ArgKind kinds[kMaxArguments];
	int n = printf_argument_kinds(fmt, kinds, kMaxArguments);
	if (n < 0)
		return 0;
	va_list ap;
	va_copy(ap, args);
	for (int i = 0; i < n; i++) {
		ArgValue &v = values[i];
		v.kind = kinds[i];
		switch (kinds[i]) {
		case ArgKind::Int: v.i = va_arg(ap, int); break;
		case ArgKind::Long: v.i = va_arg(ap, long); break;
		case ArgKind::LongLong: v.i = va_arg(ap, long long); break;
		case ArgKind::IntMax: v.i = (long long)va_arg(ap, intmax_t); break;
		case ArgKind::Size: v.i = (long long)va_arg(ap, size_t); break;
		case ArgKind::PtrDiff: v.i = (long long)va_arg(ap, ptrdiff_t); break;
		case ArgKind::Double: v.d = va_arg(ap, double); break;
		case ArgKind::LongDouble: v.ld = va_arg(ap, long double); break;
		case ArgKind::Pointer: v.p = va_arg(ap, const void *); break;
		}
	}
	va_end(ap);
	return n;
}

bool is_integer(const ArgValue &v)
{
	return v.kind != ArgKind::Double && v.kind != ArgKind::LongDouble && v.kind != ArgKind::Pointer;
}

long double floating_of(const ArgValue &v)
{
	if (v.kind == ArgKind::Double)
		return v.d;
	if (v.kind == ArgKind::LongDouble)
		return v.ld;
	if (v.kind == ArgKind::Pointer)
		return 0;
	return (long double)v.i;
}

// The value as the int or unsigned int that the piece's letter names; a value
// of another kind is converted, never reinterpreted.
long long integer_of(const ArgValue &v)
{
	if (is_integer(v))
		return v.i;
	if (v.kind == ArgKind::Pointer)
		return (long long)(intptr_t)v.p;
	long double f = floating_of(v);
	if (f != f || f >= (long double)LLONG_MAX || f <= (long double)LLONG_MIN)
		return 0;
	return (long long)f;
}

float narrowed(long double f)
{
	if (f > FLT_MAX)
		return __builtin_inff();
	if (f < -FLT_MAX)
		return -__builtin_inff();
	return (float)f;
}

// Adds one piece and its comma to the list area; false when it is full.
bool add_piece(char *list, size_t &used, const char *piece, size_t len)
{
	size_t room = KIV_VALUE_LIST_SIZE - 1 - used;
	size_t take = len < room ? len : room;
	memcpy(list + used, piece, take);
	used += take;
	if (take < len || used >= KIV_VALUE_LIST_SIZE - 1) {
		list[used] = '\0';
		return false;
	}
	list[used++] = ',';
	list[used] = '\0';
	return true;
}

// Writes value in the given base (10, 16 or 8; lower-case digits) at the end
// of buf and returns where the digits begin.
char *digits_of(unsigned long long value, unsigned base, char *end)
{
	*end = '\0';
	do {
		*--end = "0123456789abcdef"[value % base];
		value /= base;
	} while (value != 0);
	return end;
}

// The piece for one conversion letter (its text and length), or false when
// the letter adds none. Integers are written directly: this runs for every
// numbered report.
bool format_piece(char letter, const ArgValue &v, char *piece, size_t size, const char *&text, size_t &len)
{
	char *end = piece + size - 1;
	switch (letter) {
	case 'd':
	case 'i': {
		int n = (int)integer_of(v);
		unsigned magnitude = n < 0 ? 0u - (unsigned)n : (unsigned)n;
		char *digits = digits_of(magnitude, 10, end);
		if (n < 0)
			*--digits = '-';
		text = digits;
		break;
	}
	case 'u': text = digits_of((unsigned)integer_of(v), 10, end); break;
	case 'x':
	case 'X': text = digits_of((unsigned)integer_of(v), 16, end); break;
	case 'o': text = digits_of((unsigned)integer_of(v), 8, end); break;
	case 'c': {
		int c = (int)integer_of(v);
		if (c == 0)
			return false;
		piece[0] = (char)c;
		piece[1] = '\0';
		text = piece;
		len = 1;
		return true;
	}
	case 's':
		if (v.kind != ArgKind::Pointer || v.p == nullptr)
			return false;
		text = (const char *)v.p;
		len = strlen(text);
		return true;
	case 'e':
	case 'f': snprintf(piece, size, "%f", (double)narrowed(floating_of(v))); text = piece; break;
	default: return false;
	}
	len = strlen(text);
	return true;
}

bool is_piece_letter(char c)
{
	return c != '\0' && strchr("diuxXocsef", c) != nullptr;
}

}  // namespace

void append_value_list(char *text, size_t cap, const char *format, va_list args)
{
	size_t len = strlen(text);
	if (len + 2 < cap) {
		memcpy(text + len, "||", 3);
		len += 2;
	}

	ArgValue values[kMaxArguments];
	int nvalues = read_arguments(format, args, values);

	char list[KIV_VALUE_LIST_SIZE];
	size_t used = 0;
	list[0] = '\0';
	int cursor = 0;
	bool in_conversion = false;
	size_t p = 0;
	// Room for the longest number; a float's fixed form can be longer, and
	// is cut to the area like any piece.
	char piece[KIV_VALUE_LIST_SIZE];
	while (format[p] != '\0') {
		char c = format[p];
		if (c == '%') {
			in_conversion = true;
		} else if (!in_conversion || c == '.') {
			p++;
			continue;
		}
		char next = format[p + 1];
		if (next == '\0')
			break;
		if (isdigit((unsigned char)next) || next == '.') {
			p++;
			continue;
		}
		if (is_piece_letter(next)) {
			if (cursor >= nvalues)
				break;
			const char *text_of_piece;
			size_t piece_len;
			if (format_piece(next, values[cursor++], piece, sizeof piece, text_of_piece, piece_len) &&
			    !add_piece(list, used, text_of_piece, piece_len))
				break;
			in_conversion = false;
		}
		p += 2;
	}

	if (used > 0) {
		if (list[used - 1] == ',')
			list[--used] = '\0';
		size_t room = cap - 1 - len;
		size_t take = used < room ? used : room;
		memcpy(text + len, list, take);
		text[len + take] = '\0';
	} else if (len > 2) {
		char *bars = strstr(text, "||");
		if (bars != nullptr)
			*bars = '\0';
	}
}
