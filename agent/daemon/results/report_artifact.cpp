#include "report_artifact.h"

#include <string.h>

#include "report_reader.h"

namespace {

// The cause/action form's number: its text has no value list.
const char kCauseActionNumber[] = "9999";
// What the library puts after the value list of an ERROR under run-on-error.
const char kRunOnErrorNote[] = " (run_on_error message ";

// The message number: the tag's last word after a dot.
bool tag_number_is(const struct parsed_report *r, const char *number)
{
	size_t n = strlen(number);
	return r->tag_len > n && r->tag[r->tag_len - n - 1] == '.' &&
	       memcmp(r->tag + r->tag_len - n, number, n) == 0;
}

// Where the note " (run_on_error message N)" stands at the end of text, or
// len when it does not end so.
size_t run_on_error_note_at(const char *text, size_t len)
{
	size_t i = len;
	if (i == 0 || text[i - 1] != ')')
		return len;
	i--;
	size_t digits_end = i;
	while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')
		i--;
	const size_t note_len = sizeof kRunOnErrorNote - 1;
	if (i == digits_end || i < note_len || memcmp(text + i - note_len, kRunOnErrorNote, note_len) != 0)
		return len;
	return i - note_len;
}

const char *log_severity(int type)
{
	switch (type) {
	case RT_FATAL: return "FATAL";
	case RT_ERROR: return "ERROR";
	case RT_WARNING: return "WARNING";
	case RT_TRACE:
	case RT_DEBUG: return "DEBUG";
	default: return "INFO";
	}
}

}  // namespace

size_t report_reading_text(const struct parsed_report *r, char *buf, size_t size)
{
	const char *text = r->text;
	size_t len = r->text_len;
	// A numbered text from the catalogue carries its values once more after
	// "||" (and a text with none has lost any "||" of its own); the
	// cause/action form and a direct format (number 0) never do.
	size_t cut = len;
	if (r->numbered && !tag_number_is(r, kCauseActionNumber) && !tag_number_is(r, "0")) {
		const char *bars = nullptr;
		for (const char *p = text; p + 1 < text + len; p++)
			if (p[0] == '|' && p[1] == '|') {
				bars = p;
				break;
			}
		if (bars != nullptr)
			cut = (size_t)(bars - text);
	}
	size_t note = cut < len ? run_on_error_note_at(text + cut, len - cut) + cut : len;
	size_t used = 0;
	const struct {
		const char *from;
		size_t n;
	} pieces[] = {{text, cut}, {text + note, len - note}};
	for (const auto &piece : pieces) {
		size_t n = piece.n < size - 1 - used ? piece.n : size - 1 - used;
		memcpy(buf + used, piece.from, n);
		used += n;
	}
	buf[used] = '\0';
	return used;
}

void report_artifact(const struct parsed_report *r, bool failure, struct json_text *j)
{
	if (failure) {
		json_raw(j, "\"diagnosis\":{\"verdict\":");
		json_str(j, r->tag, r->tag_len);
		json_raw(j, ",\"type\":\"FAIL\",\"message\":");
		char text[REPORT_TEXT_MAX + 1];
		json_str(j, text, report_reading_text(r, text, sizeof text));
		json_raw(j, "}");
		return;
	}
	report_log_head(r->type, j);
	report_log_tail(r, j);
}

void report_log_head(int type, struct json_text *j)
{
	json_raw(j, "\"log\":{\"severity\":\"");
	json_raw(j, log_severity(type));
	json_raw(j, "\",\"message\":");
}

void report_log_tail(const struct parsed_report *r, struct json_text *j)
{
	// A log is the whole line, as the agent's log shows it.
	json_str(j, r->line, r->len);
	json_raw(j, "}");
}
