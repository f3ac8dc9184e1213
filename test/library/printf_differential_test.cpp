// The value list against printf itself: for generated formats (every
// conversion, flag, '*' and '.*' width and precision, length modifier and
// numbered form that this C library's printf takes), the composed text must
// be exactly what vsnprintf makes of the same typed arguments, and the value
// list must hold exactly the values that printf consumed, in argument order.
#include <errno.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <random>
#include <string>
#include <vector>

#include "format_args.h"
#include "value_list.h"

namespace {

constexpr int kFormats = 20000;
constexpr size_t kTextArea = 1104;
constexpr size_t kMaxCallArgs = 4;	// the generator's arguments per format

enum class T { Int, Long, Double, LongDouble, Str, WStr, Ptr };

struct Arg {
	T type;
	int i;
	long l;
	double d;
	long double ld;
	const char *s;
	const wchar_t *w;
	void *p;
	bool is_value;	// a conversion's value rather than only a width/precision
	char letter;	// that conversion's letter
};

const char *const kStrings[] = {"s0", "s1", "s2", "s3"};
const wchar_t *const kWide[] = {L"w0", L"w1", L"w2", L"w3"};

// A distinct sentinel of type t at position k.
Arg sentinel(T t, size_t k)
{
	Arg a{};
	a.type = t;
	a.i = 40 + 7 * (int)k;	// printable, and the same through "hh"
	a.l = 5000000000L + (long)k;
	a.d = 1.5 + (double)k;	// exact in single precision
	a.ld = 2.25L + (long double)k;
	a.s = kStrings[k];
	a.w = kWide[k];
	a.p = (void *)(uintptr_t)(0x1000 + 16 * k);
	return a;
}

// The value list piece of a sentinel as the table of pieces gives it.
std::string expected_piece(const Arg &a)
{
	char piece[128];
	switch (a.letter) {
	case 'd':
	case 'i': snprintf(piece, sizeof piece, "%ld", a.type == T::Int ? (long)a.i : a.l); break;
	case 'u':
	case 'b':
	case 'B': snprintf(piece, sizeof piece, "%lu", a.type == T::Int ? (unsigned long)(unsigned)a.i : (unsigned long)a.l); break;
	case 'o': snprintf(piece, sizeof piece, "%lo", a.type == T::Int ? (unsigned long)(unsigned)a.i : (unsigned long)a.l); break;
	case 'x':
	case 'X': snprintf(piece, sizeof piece, "%lx", a.type == T::Int ? (unsigned long)(unsigned)a.i : (unsigned long)a.l); break;
	case 'c':
	case 'C': snprintf(piece, sizeof piece, "%c", a.i); break;
	case 's':
	case 'S':
		if (a.type == T::Str)
			snprintf(piece, sizeof piece, "%s", a.s);
		else
			snprintf(piece, sizeof piece, "%ls", a.w);
		break;
	case 'p': snprintf(piece, sizeof piece, "%p", a.p); break;
	default: snprintf(piece, sizeof piece, "%f", a.type == T::Double ? a.d : (double)a.ld); break;
	}
	return piece;
}

// The library's composition of a numbered report's text, in a text area of
// cap, with or without its value list.
__attribute__((format(printf, 4, 5))) void compose(char *text, size_t cap, bool with_values, const char *format, ...)
{
	kiv_format::FormatArgs args;
	kiv_format::scan_format(format, args);
	va_list ap;
	va_start(ap, format);
	compose_catalogue_text(text, cap, format, args, with_values, ap);
	va_end(ap);
}

__attribute__((format(printf, 2, 3))) void oracle(char *text, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, kTextArea, format, ap);
	va_end(ap);
}

struct Generated {
	std::string format;
	std::vector<Arg> args;	// by position
};

// Calls compose and the oracle with args as typed arguments, and one more
// int that no conversion takes.
template <typename... A>
void call_both(const std::vector<Arg> &args, size_t k, const char *format, char *ours, char *theirs, A... a)
{
	if constexpr (sizeof...(A) < kMaxCallArgs) {
		if (k < args.size()) {
			const Arg &x = args[k];
			switch (x.type) {
			case T::Int: return call_both(args, k + 1, format, ours, theirs, a..., x.i);
			case T::Long: return call_both(args, k + 1, format, ours, theirs, a..., x.l);
			case T::Double: return call_both(args, k + 1, format, ours, theirs, a..., x.d);
			case T::LongDouble: return call_both(args, k + 1, format, ours, theirs, a..., x.ld);
			case T::Str: return call_both(args, k + 1, format, ours, theirs, a..., x.s);
			case T::WStr: return call_both(args, k + 1, format, ours, theirs, a..., x.w);
			case T::Ptr: return call_both(args, k + 1, format, ours, theirs, a..., x.p);
			}
		}
	}
	errno = EIO;	// for %m
	compose(ours, kTextArea, true, format, a..., 77777);
	errno = EIO;
	oracle(theirs, format, a..., 77777);
}

// One conversion: its letter, length and the type of value it takes.
struct Conversion {
	char letter;
	const char *length;
	bool has_value;
	T type;
};

std::vector<Conversion> all_conversions()
{
	std::vector<Conversion> all;
	const char *short_lengths[] = {"", "hh", "h"};
	const char *long_lengths[] = {"l", "ll", "L", "q", "j", "z", "Z", "t"};
	for (char c : std::string("diouxXbB")) {
		for (const char *l : short_lengths)
			all.push_back({c, l, true, T::Int});
		for (const char *l : long_lengths)
			all.push_back({c, l, true, T::Long});
	}
	for (char c : std::string("eEfFgGaA")) {
		all.push_back({c, "", true, T::Double});
		all.push_back({c, "l", true, T::Double});
		all.push_back({c, "L", true, T::LongDouble});
	}
	all.push_back({'c', "", true, T::Int});
	all.push_back({'c', "l", true, T::Int});
	all.push_back({'C', "", true, T::Int});
	all.push_back({'s', "", true, T::Str});
	all.push_back({'s', "l", true, T::WStr});
	all.push_back({'S', "", true, T::WStr});
	all.push_back({'p', "", true, T::Ptr});
	all.push_back({'m', "", false, T::Int});
	all.push_back({'%', "", false, T::Int});
	return all;
}

Generated generate(std::mt19937 &rng, const std::vector<Conversion> &conversions)
{
	auto pick = [&](size_t n) { return (size_t)std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
	const char *literals[] = {"", "a", " ", "x: ", ".-", "ab cd"};
	bool numbered = pick(3) == 0;

	struct Part {
		Conversion c;
		std::string flags, width, precision;
		int width_slot = -1, precision_slot = -1, value_slot = -1;
	};
	std::vector<Part> parts;
	std::vector<Arg> slots;	// in the order an unnumbered format takes them
	size_t count = 1 + pick(3);
	for (size_t n = 0; n < count; n++) {
		Part part;
		part.c = conversions[pick(conversions.size())];
		if (part.c.letter != '%') {
			for (char f : std::string("-+ #0'I"))
				if (pick(5) == 0)
					part.flags += f;
			switch (pick(3)) {
			case 0: break;
			case 1: part.width = std::to_string(pick(12)); break;
			case 2:
				if (slots.size() < kMaxCallArgs - 1) {
					part.width = "*";
					part.width_slot = (int)slots.size();
					slots.push_back(sentinel(T::Int, slots.size()));
					slots.back().i = (int)pick(19) - 9;	// negative: left-aligned
				}
				break;
			}
			switch (pick(4)) {
			case 0: break;
			case 1: part.precision = "." + std::to_string(pick(6)); break;
			case 2: part.precision = "."; break;
			case 3:
				if (slots.size() < kMaxCallArgs - 1) {
					part.precision = ".*";
					part.precision_slot = (int)slots.size();
					slots.push_back(sentinel(T::Int, slots.size()));
					slots.back().i = (int)pick(9) - 2;	// negative: none
				}
				break;
			}
		}
		if (part.c.has_value) {
			if (slots.size() >= kMaxCallArgs)
				break;
			part.value_slot = (int)slots.size();
			slots.push_back(sentinel(part.c.type, slots.size()));
			slots.back().is_value = true;
			slots.back().letter = part.c.letter;
		}
		parts.push_back(part);
	}

	// Numbered: each argument gets a position of a random order.
	std::vector<size_t> position_of(slots.size());
	for (size_t k = 0; k < slots.size(); k++)
		position_of[k] = k;
	if (numbered)
		std::shuffle(position_of.begin(), position_of.end(), rng);

	Generated g;
	g.args.resize(slots.size());
	for (size_t k = 0; k < slots.size(); k++) {
		Arg a = slots[k];
		// Sentinels follow the position, widths and precisions keep theirs.
		Arg s = sentinel(a.type, position_of[k]);
		if (a.is_value) {
			s.is_value = true;
			s.letter = a.letter;
			a = s;
		}
		g.args[position_of[k]] = a;
	}
	auto number = [&](int slot) { return numbered ? std::to_string(position_of[slot] + 1) + "$" : ""; };
	for (const Part &part : parts) {
		g.format += literals[pick(6)];
		g.format += '%';
		if (part.value_slot >= 0)
			g.format += number(part.value_slot);
		g.format += part.flags;
		g.format += part.width;
		if (part.width_slot >= 0)
			g.format += number(part.width_slot);
		g.format += part.precision;
		if (part.precision_slot >= 0)
			g.format += number(part.precision_slot);
		g.format += part.c.length;
		g.format += part.c.letter;
	}
	g.format += literals[pick(6)];
	return g;
}

TEST(PrintfDifferential, TextIsPrintfsAndValueListHoldsWhatPrintfConsumed)
{
	std::vector<Conversion> conversions = all_conversions();
	std::mt19937 rng(20261223);
	int with_values = 0, numbered = 0;
	for (int n = 0; n < kFormats; n++) {
		Generated g = generate(rng, conversions);
		char ours[kTextArea], theirs[kTextArea];
		ours[0] = theirs[0] = '\0';
		call_both(g.args, 0, g.format.c_str(), ours, theirs);

		std::string list;
		for (const Arg &a : g.args)
			if (a.is_value)
				list += (list.empty() ? "" : ",") + expected_piece(a);
		std::string expected = theirs;
		// No piece: the bars go again, except after an empty text.
		if (!list.empty() || expected.empty())
			expected += "||" + list;
		ASSERT_EQ(std::string(ours), expected) << "format \"" << g.format << "\" (number " << n << ")";
		with_values += !list.empty();
		numbered += g.format.find('$') != std::string::npos;
	}
	// The generator reached both forms, and most formats took values.
	EXPECT_GT(with_values, kFormats / 2);
	EXPECT_GT(numbered, kFormats / 5);
}

// Formats that the generator does not make: one position read by two
// conversions, a numbered '*', %n's pointer, and texts printf cannot fill.
struct ScanCase {
	const char *format;
	bool usable;
	int count;
	const char *types;	// a letter a position: i int, l long, d double, D long double, s, w, p, n
};

const char *type_letters(const kiv_format::FormatArgs &a, char *out)
{
	const char letters[] = "-ilLdDswpn";
	for (int k = 0; k < a.count; k++)
		out[k] = letters[(int)a.types[k]];
	out[a.count] = '\0';
	return out;
}

TEST(FormatScan, ReadsPositionsAsPrintfDoes)
{
	const ScanCase cases[] = {
		{"%1$d %1$x", true, 1, "i"},
		{"%2$s %1$*3$d", true, 3, "isi"},
		{"%d %n", true, 2, "in"},
		{"%1$d %1$s", false, 0, ""},	// one position, two types
		{"%1$d %3$d", false, 0, ""},	// a position left out
		{"%1$d %d", false, 0, ""},	// numbered and unnumbered
		{"50%", false, 0, ""},		// cut off
		{"%b%s", true, 2, "is"},
		{"%Lf %Lg %jd %zu %td %hhd", true, 6, "DDllli"},
		{"%m %% %p", true, 1, "p"},
	};
	for (const ScanCase &c : cases) {
		kiv_format::FormatArgs a;
		kiv_format::scan_format(c.format, a);
		char letters[kiv_format::kMaxArgs + 1];
		EXPECT_EQ(a.usable, c.usable) << c.format;
		EXPECT_EQ(a.count, c.count) << c.format;
		EXPECT_STREQ(type_letters(a, letters), c.types) << c.format;
	}
}

// Which formats the library fills without printf: only bare conversions.
TEST(FormatScan, SimpleFormatsHaveOnlyBareConversions)
{
	const struct {
		const char *format;
		bool simple;
	} cases[] = {
		{"", true},
		{"No response.", true},
		{"%s %c %d %i %u %x %X 100%%", true},
		{"%ld %li %lu %lx %lX", true},
		{"%5d", false},	 {"%-s", false},  {"%.3s", false}, {"%1$s", false}, {"%*d", false},
		{"%hd", false},	 {"%lld", false}, {"%lc", false},  {"%ls", false},	{"%p", false},
		{"%m", false},	 {"%f", false},	  {"%o", false},   {"%d %n", false}, {"50%", false},
		{"%s %5s", false},
	};
	for (const auto &c : cases) {
		kiv_format::FormatArgs a;
		kiv_format::scan_format(c.format, a);
		EXPECT_EQ(a.simple, c.simple) << c.format;
	}
}

__attribute__((format(printf, 3, 4))) bool fill_simple_of(char *text, size_t cap, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	bool filled = kiv_format::fill_simple(text, cap, format, ap);
	va_end(ap);
	return filled;
}

// The same bytes as printf's up to the same terminator, from the filler of
// simple formats by itself and from the composition that uses it.
template <typename... A>
void expect_as_printf(size_t cap, const char *format, A... a)
{
	char theirs[kTextArea];
	memset(theirs, 't', sizeof theirs);
	int full = snprintf(theirs, cap, format, a...);
	ASSERT_GE(full, 0) << format;
	size_t written = (size_t)full < cap - 1 ? (size_t)full : cap - 1;
	std::string expected(theirs, written + 1);

	char filled[kTextArea], composed[kTextArea];
	memset(filled, 'f', sizeof filled);
	memset(composed, 'c', sizeof composed);
	ASSERT_TRUE(fill_simple_of(filled, cap, format, a...)) << format;
	compose(composed, cap, false, format, a...);
	EXPECT_EQ(std::string(filled, written + 1), expected) << "format \"" << format << "\", text area " << cap;
	EXPECT_EQ(std::string(composed, written + 1), expected) << "format \"" << format << "\", text area " << cap;
}

TEST(SimpleFill, IsPrintfsToTheByte)
{
	expect_as_printf(kTextArea, "%d|%i|%d|%d", INT_MIN, INT_MAX, 0, -1);
	expect_as_printf(kTextArea, "%ld %li %ld", LONG_MIN, LONG_MAX, -1L);
	expect_as_printf(kTextArea, "%u %x %X %u", UINT_MAX, 0xdeadbeefu, 0xabcdefu, 0u);
	expect_as_printf(kTextArea, "%lu %lx %lX", ULONG_MAX, 0UL, ULONG_MAX);
	expect_as_printf(kTextArea, "%c%c%c", 'a', 0x1ff, -1);
	expect_as_printf(kTextArea, "a%cb%s", 0, "after the zero");
	expect_as_printf(kTextArea, "100%% of %s, %s.", "disk 3", "");
	expect_as_printf(kTextArea, "No values at all.");
	expect_as_printf(kTextArea, "%s", std::string(kTextArea + 10, 'l').c_str());
	// Cut inside a literal, a string, a number, and at no room at all.
	expect_as_printf(8, "abcdefghij%d", 1);
	expect_as_printf(8, "ab%scd", "0123456789");
	expect_as_printf(8, "abcd%d", -1234567);
	expect_as_printf(2, "%s", "xy");
	expect_as_printf(1, "%d", 5);
}

TEST(SimpleFill, LeavesANullStringToPrintf)
{
	const char *volatile no_string = nullptr;
	char text[kTextArea], theirs[kTextArea];
	EXPECT_FALSE(fill_simple_of(text, sizeof text, "[%s] %d", (const char *)no_string, 7));
	compose(text, sizeof text, false, "[%s] %d", (const char *)no_string, 7);
	snprintf(theirs, sizeof theirs, "[%s] %d", (const char *)no_string, 7);
	EXPECT_STREQ(text, theirs);
}

}  // namespace
