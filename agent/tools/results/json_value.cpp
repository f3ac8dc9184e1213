/*
 * Turns one JSON text into a tree of JsonValue by recursive descent. json_parse puts a cursor at
 * the start of the text, value() picks the kind from the next character and calls itself for
 * members and items, and each successful step leaves the cursor just after what it read. The first
 * failure ends the whole parse. Afterwards the tree is searched by member name.
 */
#include "json_value.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Bounds the recursion, and with it the stack, on deeply nested input. The outermost value has
// depth 0, so 33 arrays inside one another still parse and a 34th fails.
constexpr int kDepthMax = 32;

// Holds a reference to the text, which must therefore outlive the parser. p never passes s.size().
struct Parser {
	const std::string &s;
	size_t p = 0;

	void blanks()
	{
		while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
			p++;
	}

	// Moves the cursor only on a match, so a caller can try one word after another from the same
	// place.
	bool literal(const char *word)
	{
		size_t n = strlen(word);
		if (s.compare(p, n, word) != 0)
			return false;
		p += n;
		return true;
	}

	// Appends the code point as one to four bytes: U+20AC becomes e2 82 ac.
	static void utf8(std::string &out, unsigned cp)
	{
		if (cp < 0x80) {
			out += (char)cp;
		} else if (cp < 0x800) {
			out += (char)(0xc0 | (cp >> 6));
			out += (char)(0x80 | (cp & 0x3f));
		} else if (cp < 0x10000) {
			out += (char)(0xe0 | (cp >> 12));
			out += (char)(0x80 | ((cp >> 6) & 0x3f));
			out += (char)(0x80 | (cp & 0x3f));
		} else {
			out += (char)(0xf0 | (cp >> 18));
			out += (char)(0x80 | ((cp >> 12) & 0x3f));
			out += (char)(0x80 | ((cp >> 6) & 0x3f));
			out += (char)(0x80 | (cp & 0x3f));
		}
	}

	bool hex4(unsigned &v)
	{
		if (p + 4 > s.size())
			return false;
		v = 0;
		for (int i = 0; i < 4; i++) {
			char c = s[p++];
			v <<= 4;
			if (c >= '0' && c <= '9')
				v |= (unsigned)(c - '0');
			else if (c >= 'a' && c <= 'f')
				v |= (unsigned)(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				v |= (unsigned)(c - 'A' + 10);
			else
				return false;
		}
		return true;
	}

	bool string(std::string &out)
	{
		if (p >= s.size() || s[p] != '"')
			return false;
		p++;
		while (p < s.size()) {
			char c = s[p++];
			if (c == '"')
				return true;
			if ((unsigned char)c < 0x20)
				return false;
			if (c != '\\') {
				out += c;
				continue;
			}
			if (p >= s.size())
				return false;
			char e = s[p++];
			switch (e) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '/': out += '/'; break;
			case 'b': out += '\b'; break;
			case 'f': out += '\f'; break;
			case 'n': out += '\n'; break;
			case 'r': out += '\r'; break;
			case 't': out += '\t'; break;
			case 'u': {
				unsigned cp;
				if (!hex4(cp))
					return false;
				if (cp >= 0xd800 && cp < 0xdc00 && literal("\\u")) {
					unsigned low;
					if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
						return false;
					cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
				}
				utf8(out, cp);
				break;
			}
			default: return false;
			}
		}
		return false;
	}

	// Expects v freshly constructed: null sets nothing and false sets just the kind, relying on
	// the defaults for the rest.
	bool value(JsonValue &v, int depth)
	{
		if (depth > kDepthMax)
			return false;
		blanks();
		if (p >= s.size())
			return false;
		char c = s[p];
		if (c == '{') {
			v.kind = JsonValue::OBJECT;
			p++;
			blanks();
			if (p < s.size() && s[p] == '}') {
				p++;
				return true;
			}
			for (;;) {
				blanks();
				std::string name;
				if (!string(name))
					return false;
				blanks();
				if (p >= s.size() || s[p++] != ':')
					return false;
				// The member is added first and its value parsed in place, so no subtree is
				// copied. Repeated names are all kept.
				v.members.emplace_back(std::move(name), JsonValue());
				if (!value(v.members.back().second, depth + 1))
					return false;
				blanks();
				if (p < s.size() && s[p] == ',') {
					p++;
					continue;
				}
				if (p < s.size() && s[p] == '}') {
					p++;
					return true;
				}
				return false;
			}
		}
		if (c == '[') {
			v.kind = JsonValue::ARRAY;
			p++;
			blanks();
			if (p < s.size() && s[p] == ']') {
				p++;
				return true;
			}
			for (;;) {
				// After a comma a value must follow, so "[1,]" is refused when this new item meets
				// the bracket.
				v.items.emplace_back();
				if (!value(v.items.back(), depth + 1))
					return false;
				blanks();
				if (p < s.size() && s[p] == ',') {
					p++;
					continue;
				}
				if (p < s.size() && s[p] == ']') {
					p++;
					return true;
				}
				return false;
			}
		}
		if (c == '"') {
			v.kind = JsonValue::STRING;
			return string(v.text);
		}
		if (literal("true")) {
			v.kind = JsonValue::BOOL;
			v.boolean = true;
			return true;
		}
		if (literal("false")) {
			v.kind = JsonValue::BOOL;
			return true;
		}
		if (literal("null"))
			return true;
		const char *start = s.c_str() + p;
		char *end;
		// The end pointer tells how far the number reached; if it did not move, the text here is
		// no value.
		v.number = strtod(start, &end);
		if (end == start)
			return false;
		v.kind = JsonValue::NUMBER;
		p += (size_t)(end - start);
		return true;
	}
};

}  // namespace

// Searches in the order of the text, so the first of several equal names wins.
const JsonValue *JsonValue::get(const std::string &name) const
{
	if (kind != OBJECT)
		return nullptr;
	for (const auto &m : members)
		if (m.first == name)
			return &m.second;
	return nullptr;
}

// A missing member, one of another kind and an empty string look the same to the caller.
std::string JsonValue::str(const std::string &name) const
{
	const JsonValue *v = get(name);
	return v != nullptr && v->kind == STRING ? v->text : std::string();
}

bool json_parse(const std::string &text, JsonValue &out)
{
	Parser parser{text};
	// Clears what an earlier parse left in out. After a failure out may hold part of a tree.
	out = JsonValue();
	if (!parser.value(out, 0))
		return false;
	// Anything but blanks after the value makes the parse fail, as in "{} x".
	parser.blanks();
	return parser.p == text.size();
}
