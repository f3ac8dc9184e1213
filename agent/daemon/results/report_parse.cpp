#include "report_parse.h"

#include <string.h>

namespace {

const char kPrefix[] = "Diagnostic.";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

const char *const kTypeNames[] = {"FATAL",   "ERROR",   "WARNING", "INFO",    "LOGFILE", "CONSOLE",
				  "VERBOSE", "DEBUG",   "TRACE",   "SPECIAL", "COMMAND"};

// The first place at or after from where needle (n bytes) stands in hay.
const char *find(const char *from, const char *end, const char *needle, size_t n)
{
	for (const char *p = from; p + n <= end; p++)
		if (*p == *needle && memcmp(p, needle, n) == 0)
			return p;
	return nullptr;
}

}  // namespace

const char *report_type_name(int type)
{
	if (type < 1 || type > (int)(sizeof kTypeNames / sizeof kTypeNames[0]))
		return "DEFAULT";
	return kTypeNames[type - 1];
}

void report_parse(int type, const char *line, size_t len, struct parsed_report *out)
{
	while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
		len--;
	out->type = type;
	out->line = line;
	out->len = len;
	out->numbered = false;
	out->tag = nullptr;
	out->tag_len = 0;
	out->text = line;
	out->text_len = len;
	if (len <= kPrefixLen || memcmp(line, kPrefix, kPrefixLen) != 0)
		return;
	const char *end = line + len;
	const char *blank = (const char *)memchr(line, ' ', len);
	if (blank == nullptr)
		return;
	// The type name stands after the date, the time, the name and the
	// device; a text may hold the same words, so the first one counts.
	char mark[16];
	const char *name = report_type_name(type);
	size_t name_len = strlen(name);
	mark[0] = ' ';
	memcpy(mark + 1, name, name_len);
	mark[name_len + 1] = ':';
	mark[name_len + 2] = ' ';
	const char *at = find(blank, end, mark, name_len + 3);
	// A text may be empty: then the line ends with "TYPE:" and a blank
	// that delivery did not cut.
	if (at == nullptr) {
		if ((size_t)(end - blank) < name_len + 2 || memcmp(end - name_len - 2, mark, name_len + 2) != 0)
			return;
		at = end - name_len - 2;
		out->text = end;
	} else {
		out->text = at + name_len + 3;
	}
	out->numbered = true;
	out->tag = line;
	out->tag_len = (size_t)(blank - line);
	out->text_len = (size_t)(end - out->text);
}

bool report_is_from(const struct parsed_report *r, const char *name)
{
	if (!r->numbered)
		return false;
	size_t n = strnlen(name, REPORT_PROGRAM_NAME_MAX);
	return r->tag_len > kPrefixLen + n + 1 && memcmp(r->tag + kPrefixLen, name, n) == 0 &&
	       r->tag[kPrefixLen + n] == '.';
}
