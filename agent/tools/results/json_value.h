// A small JSON reader for the lines of a results stream: one object per line
// into a tree of values. Numbers are doubles; nesting is bounded.
#ifndef KIV_JSON_VALUE_H
#define KIV_JSON_VALUE_H

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
	enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<JsonValue> items;				// ARRAY
	std::vector<std::pair<std::string, JsonValue>> members;	// OBJECT

	// The member of that name, or nullptr (also when this is no object).
	const JsonValue *get(const std::string &name) const;
	// The text of a string member, or "" when there is none.
	std::string str(const std::string &name) const;
};

// Parses text as one JSON value (blanks around it allowed). False when it is
// not valid JSON.
bool json_parse(const std::string &text, JsonValue &out);

#endif
