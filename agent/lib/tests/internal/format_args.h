// The arguments that printf takes for a format, by position, as this C
// library's own printf parser (parse_printf_format) reads them. One walk
// serves every reader of a format's arguments: the value list of a report
// and the check that a catalogue text takes the arguments its reference
// takes. It keeps no state.
#ifndef LIBTEST_FORMAT_ARGS_H
#define LIBTEST_FORMAT_ARGS_H

#include <stdarg.h>
#include <stddef.h>

namespace kiv_format {

enum { kMaxArgs = 64 };

// How one argument is read from a variable argument list. Char and short
// arguments arrive promoted to int; long and long long are one kind where
// they have one size.
enum class ArgType : unsigned char {
	None,	// no conversion takes this position
	Int,
	Long,
	LongLong,
	Double,
	LongDouble,
	String,		// const char *
	WideString,	// const wchar_t *
	Pointer,	// const void *
	WrittenBack	// the pointer that %n writes through
};

struct FormatArgs {
	// printf can fill the format: no cut-off "%" at the end, no mix of
	// numbered and unnumbered arguments, no position left out, no two
	// conversions reading one position as different types, at most
	// kMaxArgs arguments.
	bool usable;
	bool writes_back;	// a %n conversion
	// Usable, and every conversion is one that fill_simple takes.
	bool simple;
	int count;		// arguments taken, by position
	ArgType types[kMaxArgs];
	// For each position: the letter of the first conversion (in the text)
	// whose value it is, and that conversion's length modifier as written
	// ("", "hh", "h", "l", "ll", "L", "q", "j", "z", "Z", "t"); letter 0
	// for a position that only a '*' width or precision takes.
	char letter[kMaxArgs];
	char length[kMaxArgs][3];
};

// Walks format (not null) and fills out.
void scan_format(const char *format, FormatArgs &out);

// Fills a simple format (FormatArgs::simple) into text as vsnprintf does to
// the byte, cut to cap - 1 characters and terminated. A simple format has
// only %%, %s, %c, %d, %i, %u, %x and %X conversions, with no argument
// number, flag, width or precision, and no length but "l" on the integer
// ones: the catalogue's commonest texts, which a report fills each time and
// which printf's own set-up costs more than filling. False, with text
// undefined, when printf must fill it after all (a null string argument,
// which this C library's printf shows in its own way).
bool fill_simple(char *text, size_t cap, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

// Whether two formats take arguments of the same types, position by
// position (and the same number of them). Both must be usable.
bool same_argument_types(const FormatArgs &a, const FormatArgs &b);

}  // namespace kiv_format

#endif
