#include "prom_previous.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "prom_label.h"

namespace {

// The agent writes no larger file.
constexpr size_t kReadMax = 1024 * 1024;

// What the agent itself could have written: a duration of more than 115
// days or a time stamp past the year 5000 is not its own, and rendered
// again it would not fit the file.
constexpr double kSecondsMax = 1e7;
constexpr double kStampMax = 1e11;

const char kSuccess[] = "kiv_test_last_success{test=\"";
const char kDuration[] = "kiv_test_last_duration_seconds{test=\"";

// The whole of [text, end) as one finite number, or false.
bool number(const char *text, const char *end, double *value)
{
	// strtod would skip blanks and take hex, "inf" and "nan": only the
	// digits, sign, point and exponent that a %f or %d writes.
	if (text == end || (size_t)(end - text) > 64)
		return false;
	for (const char *c = text; c < end; c++)
		if (strchr("0123456789+-.eE", *c) == nullptr)
			return false;
	char buf[65];
	memcpy(buf, text, (size_t)(end - text));
	buf[end - text] = '\0';
	char *rest;
	double v = strtod(buf, &rest);
	if (rest != buf + (end - text) || !isfinite(v))
		return false;
	*value = v;
	return true;
}

// The value of the sample named `name` (a line "NAME VALUE"), or false.
bool sample(const char *text, const char *name, double *value)
{
	size_t len = strlen(name);
	for (const char *line = text; *line != '\0';) {
		const char *end = strchr(line, '\n');
		if (end == nullptr)
			return false;	// a cut last line counts for nothing
		if (strncmp(line, name, len) == 0 && line[len] == ' ')
			return number(line + len + 1, end, value);
		line = end + 1;
	}
	return false;
}

// A label value as the agent writes it (prom_label.h), up to its closing
// quote and "} ", into name; the value's start, or nullptr when the label is
// not of that form, is empty, too long or is not the form of any name.
const char *label(const char *text, const char *end, char name[REPORT_NAME_MAX + 1])
{
	for (const char *c = text; c < end && c - text <= PROM_LABEL_MAX; c++) {
		if (*c == '\\') {
			c++;
			continue;
		}
		if (*c != '"')
			continue;
		if (end - c < 3 || c[1] != '}' || c[2] != ' ' || !prom_label_take(text, c, name, REPORT_NAME_MAX + 1))
			return nullptr;
		return c + 3;
	}
	return nullptr;
}

struct prom_previous_test *find(struct prom_previous *p, const char *name)
{
	for (int i = 0; i < p->test_count; i++)
		if (strcmp(p->tests[i].name, name) == 0)
			return &p->tests[i];
	return nullptr;
}

// The per-test gauges: a test counts when its first success line (0 or 1)
// and its first duration line (0 or more) are both well-formed.
void test_samples(const char *text, size_t len, struct prom_previous *p)
{
	p->tests = (struct prom_previous_test *)calloc(PROM_PREVIOUS_TESTS_MAX, sizeof *p->tests);
	if (p->tests == nullptr)
		return;
	bool *timed = (bool *)calloc(PROM_PREVIOUS_TESTS_MAX, sizeof *timed);
	if (timed == nullptr) {
		free(p->tests);
		p->tests = nullptr;
		return;
	}
	// Names seen in a success line, whether taken or not: a second line
	// of one name counts for nothing.
	const char *stop = text + len;
	for (int pass = 0; pass < 2; pass++) {
		const char *prefix = pass == 0 ? kSuccess : kDuration;
		size_t prefix_len = pass == 0 ? sizeof kSuccess - 1 : sizeof kDuration - 1;
		for (const char *line = text; line < stop;) {
			const char *end = (const char *)memchr(line, '\n', (size_t)(stop - line));
			if (end == nullptr)
				break;	// a cut last line counts for nothing
			const char *next = end + 1;
			char name[REPORT_NAME_MAX + 1];
			const char *value_at;
			double v = 0;
			if ((size_t)(end - line) <= prefix_len || memcmp(line, prefix, prefix_len) != 0 ||
			    (value_at = label(line + prefix_len, end, name)) == nullptr) {
				line = next;
				continue;
			}
			bool good = number(value_at, end, &v);
			struct prom_previous_test *t = find(p, name);
			if (pass == 0) {
				if (t == nullptr && p->test_count < PROM_PREVIOUS_TESTS_MAX) {
					t = &p->tests[p->test_count++];
					snprintf(t->name, sizeof t->name, "%s", name);
					// -1: seen, not taken.
					t->passed = good && (v == 0 || v == 1) ? (int)v : -1;
				}
			} else if (t != nullptr && !timed[t - p->tests]) {
				timed[t - p->tests] = true;
				t->seconds = good && v >= 0 && v <= kSecondsMax ? v : -1;
			}
			line = next;
		}
	}
	int kept = 0;
	for (int i = 0; i < p->test_count; i++)
		if (p->tests[i].passed >= 0 && timed[i] && p->tests[i].seconds >= 0)
			p->tests[kept++] = p->tests[i];
	p->test_count = kept;
	free(timed);
	if (kept == 0) {
		free(p->tests);
		p->tests = nullptr;
	}
}

}  // namespace

void prom_previous_read(int dir_fd, const char *file_name, struct prom_previous *p)
{
	memset(p, 0, sizeof *p);
	int fd = openat(dir_fd, file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return;
	struct stat st;
	char *text = (char *)malloc(kReadMax + 1);
	size_t have = 0;
	if (text != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
		ssize_t got;
		while (have < kReadMax && (got = read(fd, text + have, kReadMax - have)) > 0)
			have += (size_t)got;
	}
	close(fd);
	if (have == 0) {
		free(text);
		return;
	}
	text[have] = '\0';
	// A NUL ends the text: nothing the agent writes holds one.
	have = strlen(text);
	double success, end, seconds, active;
	if (sample(text, "kiv_run_active", &active))
		p->run_active = active == 1;
	if (sample(text, "kiv_last_run_success", &success) && (success == 0 || success == 1) &&
	    sample(text, "kiv_last_run_end_timestamp_seconds", &end) && end >= 0 && end <= kStampMax &&
	    sample(text, "kiv_last_run_duration_seconds", &seconds) && seconds >= 0 && seconds <= kSecondsMax) {
		p->have_last_run = 1;
		p->last_run_passed = success == 1;
		p->last_run_end = end;
		p->last_run_seconds = seconds;
	}
	test_samples(text, have, p);
	free(text);
}

void prom_previous_free(struct prom_previous *p)
{
	free(p->tests);
	p->tests = nullptr;
	p->test_count = 0;
}
