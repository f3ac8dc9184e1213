#include "report_fields.h"

#include <string.h>

namespace {

const char kPrefix[] = "Diagnostic.";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

struct span {
	const char *p;
	size_t n;
};

// The next word of [*at, end) ending at a single blank; false when empty.
bool next_word(const char **at, const char *end, span *w)
{
	if (*at >= end)
		return false;
	const char *blank = (const char *)memchr(*at, ' ', (size_t)(end - *at));
	w->p = *at;
	w->n = (size_t)((blank != nullptr ? blank : end) - *at);
	*at = blank != nullptr ? blank + 1 : end;
	return w->n > 0;
}

// A decimal of 1 to 9 digits, so that it fits an int.
bool small_number(const char *p, size_t n, int *out)
{
	if (n == 0 || n > 9)
		return false;
	int v = 0;
	for (size_t i = 0; i < n; i++) {
		if (p[i] < '0' || p[i] > '9')
			return false;
		v = v * 10 + (p[i] - '0');
	}
	*out = v;
	return true;
}

void copy_name(char *dst, const char *p, size_t n)
{
	if (n > REPORT_NAME_MAX)
		n = REPORT_NAME_MAX;
	memcpy(dst, p, n);
	dst[n] = '\0';
}

// What follows the test name in the line's third word: "", ".N", ".N(Pp)" or
// "(Pp)". False when it is anything else.
bool instance_suffix(const char *p, size_t n, int *instance, int *processor)
{
	*instance = *processor = -1;
	const char *paren = (const char *)memchr(p, '(', n);
	size_t at = paren != nullptr ? (size_t)(paren - p) : n;
	if (paren != nullptr &&
	    (n - at < 4 || p[at + 1] != 'P' || p[n - 1] != ')' || !small_number(p + at + 2, n - at - 3, processor)))
		return false;
	if (at == 0)
		return true;
	return p[0] == '.' && small_number(p + 1, at - 1, instance);
}

}  // namespace

void report_fields_of(const struct parsed_report *r, struct report_fields *f)
{
	memset(f, 0, sizeof *f);
	f->instance = f->processor = -1;
	if (!r->numbered || r->tag_len <= kPrefixLen)
		return;
	// Between the tag and the text: " DATE TIME WHO DEVICE TYPE:".
	const char *at = r->tag + r->tag_len + 1;
	const char *end = r->text;
	span date, time, who, device;
	if (at > end || !next_word(&at, end, &date) || !next_word(&at, end, &time) || !next_word(&at, end, &who) ||
	    !next_word(&at, end, &device))
		return;

	// The tag is Diagnostic.TEST[.SUBTEST].NUMBER; the number follows its
	// last dot (the cause/action form's is negative or 9999).
	const char *head = r->tag + kPrefixLen;
	size_t head_n = r->tag_len - kPrefixLen;
	const char *last_dot = (const char *)memrchr(head, '.', head_n);
	if (last_dot == nullptr)
		return;
	size_t name_len = (size_t)(last_dot - head);
	const char *num = last_dot + 1;
	size_t num_n = head_n - name_len - 1;
	bool negative = num_n > 0 && num[0] == '-';
	int number;
	if (!small_number(num + negative, num_n - negative, &number))
		return;

	// The test name is the part of TEST[.SUBTEST] that the third word begins
	// with and follows only by an instance suffix: names may hold dots, so
	// each dot is tried as the end of the test name, longest first.
	for (size_t cut = name_len + 1; cut-- > 0;) {
		if (cut != name_len && head[cut] != '.')
			continue;
		if (cut == 0 || cut > who.n || memcmp(who.p, head, cut) != 0)
			continue;
		int instance, processor;
		if (!instance_suffix(who.p + cut, who.n - cut, &instance, &processor))
			continue;
		copy_name(f->test, head, cut);
		if (cut < name_len)
			copy_name(f->subtest, head + cut + 1, name_len - cut - 1);
		copy_name(f->device, device.p, device.n);
		f->number = negative ? -number : number;
		f->instance = instance;
		f->processor = processor;
		f->parsed = 1;
		return;
	}
}
