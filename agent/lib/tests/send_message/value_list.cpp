#include "value_list.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "digits.h"

using kiv_format::ArgType;
using kiv_format::FormatArgs;

namespace {

struct ArgValue {
	ArgType type;
	union {
		long long i;
		double d;
		long double ld;
		const void *p;
	};
};

void read_arguments(const FormatArgs &format, va_list args, ArgValue *values)
{
	va_list ap;
	va_copy(ap, args);
	for (int i = 0; i < format.count; i++) {
		ArgValue &v = values[i];
		v.type = format.types[i];
		v.i = 0;
		switch (v.type) {
		case ArgType::Int: v.i = va_arg(ap, int); break;
		case ArgType::Long: v.i = va_arg(ap, long); break;
		case ArgType::LongLong: v.i = va_arg(ap, long long); break;
		case ArgType::Double: v.d = va_arg(ap, double); break;
		case ArgType::LongDouble: v.ld = va_arg(ap, long double); break;
		case ArgType::String:
		case ArgType::WideString:
		case ArgType::Pointer:
		case ArgType::WrittenBack: v.p = va_arg(ap, const void *); break;
		case ArgType::None: break;	// a usable format has no such position
		}
	}
	va_end(ap);
}

bool is_integer(ArgType t)
{
	return t == ArgType::Int || t == ArgType::Long || t == ArgType::LongLong;
}

// The value as the conversion's length modifier narrows it (printf's own
// reading of "%hd" and "%hhu").
long long narrowed_signed(const ArgValue &v, const char *length)
{
	if (v.type == ArgType::Int && length[0] == 'h')
		return length[1] == 'h' ? (long long)(signed char)v.i : (long long)(short)v.i;
	return v.i;
}

unsigned long long narrowed_unsigned(const ArgValue &v, const char *length)
{
	if (v.type == ArgType::Int) {
		if (length[0] == 'h')
			return length[1] == 'h' ? (unsigned char)v.i : (unsigned short)v.i;
		return (unsigned)v.i;
	}
	return (unsigned long long)v.i;
}

float narrowed_float(long double f)
{
	if (f > FLT_MAX)
		return __builtin_inff();
	if (f < -FLT_MAX)
		return -__builtin_inff();
	return (float)f;
}

// The piece of one argument (its text and length), or false when it adds
// none. Integers are written directly: this runs for every numbered report.
bool format_piece(char letter, const char *length, const ArgValue &v, char *piece, size_t size,
		  const char *&text, size_t &len)
{
	char *end = piece + size - 1;
	bool wide = length[0] == 'l' || letter == 'C' || letter == 'S';
	int n = -1;
	switch (letter) {
	case 'd':
	case 'i': {
		if (!is_integer(v.type))
			return false;
		long long value = narrowed_signed(v, length);
		char *digits = digits_of(magnitude_of(value), 10, end);
		if (value < 0)
			*--digits = '-';
		text = digits;
		len = strlen(text);
		return true;
	}
	case 'u':
	case 'b':
	case 'B':
	case 'x':
	case 'X':
	case 'o': {
		if (!is_integer(v.type))
			return false;
		unsigned base = (letter == 'x' || letter == 'X') ? 16 : letter == 'o' ? 8 : 10;
		text = digits_of(narrowed_unsigned(v, length), base, end);
		len = strlen(text);
		return true;
	}
	case 'c':
	case 'C':
		if (v.type != ArgType::Int)
			return false;
		if (!wide) {
			if ((unsigned char)v.i == 0)
				return false;
			piece[0] = (char)v.i;
			piece[1] = '\0';
			text = piece;
			len = 1;
			return true;
		}
		if ((wint_t)v.i == 0)
			return false;
		n = snprintf(piece, size, "%lc", (wint_t)v.i);
		break;
	case 's':
	case 'S':
		if (v.p == nullptr)
			return false;
		if (v.type == ArgType::String && !wide) {
			text = (const char *)v.p;
			len = strlen(text);
			return true;
		}
		if (v.type != ArgType::WideString)
			return false;
		n = snprintf(piece, size, "%ls", (const wchar_t *)v.p);
		break;
	case 'p':
		if (v.type != ArgType::Pointer)
			return false;
		n = snprintf(piece, size, "%p", v.p);
		break;
	case 'e':
	case 'E':
	case 'f':
	case 'F':
	case 'g':
	case 'G':
	case 'a':
	case 'A':
		if (v.type == ArgType::Double)
			n = snprintf(piece, size, "%f", (double)narrowed_float(v.d));
		else if (v.type == ArgType::LongDouble)
			n = snprintf(piece, size, "%f", (double)narrowed_float(v.ld));
		break;
	default: return false;	// %n, and letters that print no value
	}
	// A value that printf cannot print (a wide character outside the
	// locale) adds no piece.
	if (n <= 0)
		return false;
	text = piece;
	len = strlen(piece);
	return true;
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

}  // namespace

void append_value_list(char *text, size_t cap, const FormatArgs &format, va_list args)
{
	size_t len = strlen(text);
	if (len + 2 < cap) {
		memcpy(text + len, "||", 3);
		len += 2;
	}

	ArgValue values[kiv_format::kMaxArgs];
	int count = format.usable ? format.count : 0;
	if (count > 0)
		read_arguments(format, args, values);

	char list[KIV_VALUE_LIST_SIZE];
	size_t used = 0;
	list[0] = '\0';
	// Room for the longest number; a float's fixed form can be longer, and
	// is cut to the area like any piece.
	char piece[KIV_VALUE_LIST_SIZE];
	for (int i = 0; i < count; i++) {
		if (format.letter[i] == 0)
			continue;	// only a '*' width or precision takes it
		const char *piece_text;
		size_t piece_len;
		if (format_piece(format.letter[i], format.length[i], values[i], piece, sizeof piece, piece_text,
				 piece_len) &&
		    !add_piece(list, used, piece_text, piece_len))
			break;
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
