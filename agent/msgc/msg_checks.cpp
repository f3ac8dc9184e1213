// The checks of a message text file and of its translations.
#include "msg_checks.h"

#include <printf.h>
#include <stdio.h>

#include <algorithm>
#include <map>

namespace msgc {

namespace {

// Checks parsed messages by comparing the argument types their texts take. format_argument_types
// has the C library parse a format and turns each type code into a name through type_name.
// check_source looks for repeated numbers, repeated names and %n; check_translation runs it first,
// then compares each message with the program's text. Both append to the problems that reading the
// file left there, and report_problems prints the list.
std::string type_name(int type)
{
	int flags = type & PA_FLAG_MASK;
	switch (type & ~PA_FLAG_MASK) {
	case PA_INT:
		// %n arrives as PA_INT with the pointer flag, so this test comes before the size flags:
		// %ln is "int *" too.
		if (flags & PA_FLAG_PTR)
			return "int *";
		if (flags & PA_FLAG_LONG_LONG)
			return "long long";
		if (flags & PA_FLAG_LONG)
			return "long";
		return "int";
	case PA_CHAR: return "int";
	case PA_WCHAR: return "wint_t";
	case PA_STRING: return "char *";
	case PA_WSTRING: return "wchar_t *";
	case PA_POINTER: return "void *";
	case PA_FLOAT: return "double";
	case PA_DOUBLE: return (flags & PA_FLAG_LONG_DOUBLE) ? "long double" : "double";
	default: return "type " + std::to_string(type);
	}
}

std::string type_list(const std::vector<std::string> &types)
{
	if (types.empty())
		return "no arguments";
	std::string all = "(";
	for (size_t i = 0; i < types.size(); i++)
		all += (i ? ", " : "") + types[i];
	return all + ")";
}

void sort_problems(MsgSource &src)
{
	std::stable_sort(src.problems.begin(), src.problems.end(),
			 [](const Problem &a, const Problem &b) { return a.line < b.line; });
}

}  // namespace

std::vector<std::string> format_argument_types(const std::string &format)
{
	std::vector<int> types(16);
	size_t n = parse_printf_format(format.c_str(), types.size(), types.data());
	// parse_printf_format returns how many arguments the format takes even when the array is
	// smaller, so a format with 20 gets a second pass with room for 20.
	if (n > types.size()) {
		types.resize(n);
		n = parse_printf_format(format.c_str(), types.size(), types.data());
	}
	std::vector<std::string> names;
	for (size_t i = 0; i < n && i < types.size(); i++)
		names.push_back(type_name(types[i]));
	return names;
}

void check_source(MsgSource &src)
{
	std::map<int, int> number_line;
	std::map<std::string, int> ident_line;
	for (const Message &m : src.messages) {
		auto [at, fresh] = number_line.emplace(m.number, m.line);
		// emplace leaves an existing entry alone, so at->second stays the line of the first
		// message with this number.
		if (!fresh)
			src.problems.push_back({m.line, "message " + std::to_string(m.number) +
								" appears twice (first at line " +
								std::to_string(at->second) + ")"});
		std::string ident = m.ident.empty() ? "MSG_" + std::to_string(m.number) : m.ident;
		auto [named, new_name] = ident_line.emplace(ident, m.line);
		// Two unnamed messages numbered 5 both give MSG_5; testing fresh keeps that pair from
		// being reported a second time as a name clash.
		if (!new_name && fresh)
			src.problems.push_back({m.line, "the name " + ident + " is taken (line " +
								std::to_string(named->second) + ")"});
		std::vector<std::string> types = format_argument_types(m.text);
		if (std::find(types.begin(), types.end(), "int *") != types.end())
			src.problems.push_back({m.line, "message " + std::to_string(m.number) +
								": %n writes through an argument; a message "
								"text may not hold it"});
	}
	sort_problems(src);
}

void check_translation(MsgSource &translation, const MsgSource &program)
{
	std::map<int, const Message *> reference;
	for (const Message &m : program.messages)
		reference.emplace(m.number, &m);
	check_source(translation);
	for (const Message &m : translation.messages) {
		auto ref = reference.find(m.number);
		if (ref == reference.end()) {
			translation.problems.push_back(
				{m.line, "message " + std::to_string(m.number) + " is not in " + program.path});
			continue;
		}
		std::vector<std::string> mine = format_argument_types(m.text);
		std::vector<std::string> theirs = format_argument_types(ref->second->text);
		// Types are compared in argument order, so "%2$s %1$d" matches "%d %s", while "%s %d" does
		// not.
		if (mine != theirs)
			translation.problems.push_back(
				{m.line, "message " + std::to_string(m.number) + " takes " + type_list(mine) +
						 " but " + type_list(theirs) + " in " + program.path + ":" +
						 std::to_string(ref->second->line)});
	}
	// check_source sorted before the problems above were added, so the list is sorted again.
	sort_problems(translation);
}

bool report_problems(const MsgSource &src)
{
	if (!src.readable) {
		fprintf(stderr, "%s: cannot read: %s\n", src.path.c_str(), src.read_error.c_str());
		return false;
	}
	for (const Problem &p : src.problems)
		fprintf(stderr, "%s:%d: %s\n", src.path.c_str(), p.line, p.what.c_str());
	return src.problems.empty();
}

}  // namespace msgc
