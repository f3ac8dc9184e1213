#include "syslog_message.h"

#include <string.h>

#include "log_escape.h"

namespace {

// These numbers go on the wire as part of PRI, so they must stay as the protocol defines them.
enum { SEV_CRIT = 2, SEV_ERR = 3, SEV_WARNING = 4, SEV_NOTICE = 5, SEV_INFO = 6, SEV_DEBUG = 7 };

const char kHex[] = "0123456789abcdef";

// \xHH of one byte, into four bytes.
void escape_byte(unsigned char c, char out[4])
{
	out[0] = '\\';
	out[1] = 'x';
	out[2] = kHex[c >> 4];
	out[3] = kHex[c & 0xf];
}

// Appends to a bounded buffer; what does not fit is dropped, the text stays
// terminated.
struct out_buf {
	char *p;
	size_t size;
	// Excludes the terminator and stays below size, so p[len] can be written.
	size_t len;

	void add(const char *s, size_t n)
	{
		if (len + 1 >= size)
			return;
		if (n > size - 1 - len)
			n = size - 1 - len;
		memcpy(p + len, s, n);
		len += n;
		p[len] = '\0';
	}
	void add(const char *s) { add(s, strlen(s)); }
	// A number in decimal, as "%d" or "%ld" writes it.
	void number(long value)
	{
		char digits[24];
		size_t at = sizeof digits;
		unsigned long left = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
		do {
			digits[--at] = (char)('0' + left % 10);
			left /= 10;
		} while (left != 0);
		if (value < 0)
			digits[--at] = '-';
		add(digits + at, sizeof digits - at);
	}
	void param(const char *name, const char *value, size_t n)
	{
		add(" ");
		add(name);
		add("=\"");
		if (len + 1 < size)
			len += syslog_sd_escape(p + len, size - len, value, n);
		add("\"");
	}
	void param(const char *name, const char *value) { param(name, value, strlen(value)); }
	void param(const char *name, int value)
	{
		add(" ");
		add(name);
		add("=\"");
		number(value);
		add("\"");
	}
	// The message text, escaped as the log escapes it (a line break too, as
	// \x0a), so that it stays one line of valid UTF-8; a piece that does not
	// fit whole is left out with the rest.
	void text(const char *s, size_t n)
	{
		if (size == 0)
			return;
		for (size_t i = 0; i < n;) {
			char esc[4];
			size_t k = log_kept_length(s + i, n - i);
			const char *piece = s + i;
			if (k == 0) {
				escape_byte((unsigned char)s[i], esc);
				piece = esc;
			}
			size_t step = k == 0 ? 1 : k;
			size_t out = k == 0 ? 4 : k;
			if (len + out >= size)
				break;
			memcpy(p + len, piece, out);
			len += out;
			i += step;
		}
		p[len] = '\0';
	}
};

// PRI, version, time stamp (UTC, microseconds) and host.
void header(out_buf *b, const struct syslog_origin *o, int severity, const struct timespec *when)
{
	// The seconds part changes once a second: made then, per thread.
	thread_local time_t stamp_secs = -1;
	thread_local char stamp[32];
	thread_local size_t stamp_len;
	if (when->tv_sec != stamp_secs) {
		struct tm tm;
		time_t secs = when->tv_sec;
		gmtime_r(&secs, &tm);
		stamp_len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
		stamp_secs = secs;
	}
	// ".uuuuuuZ": the microseconds, six digits.
	char micros[8];
	long usec = when->tv_nsec / 1000;
	if (usec < 0 || usec > 999999)
		usec = 0;
	micros[0] = '.';
	// Filled from the right, which keeps leading zeros: 1234 becomes ".001234Z".
	for (int i = 6; i >= 1; i--) {
		micros[i] = (char)('0' + usec % 10);
		usec /= 10;
	}
	micros[7] = 'Z';
	b->add("<");
	// Facility 1 with severity 5 gives 13.
	b->number(o->facility * 8 + severity);
	b->add(">1 ");
	b->add(stamp, stamp_len);
	// There is no terminator in micros, so its length must be passed.
	b->add(micros, sizeof micros);
	b->add(" ");
	b->add(o->host != nullptr && o->host[0] != '\0' ? o->host : "-");
	b->add(" ");
}

// APP-NAME: printable US-ASCII only (a blank would end the field), at most 48.
void app_name(out_buf *b, const char *name)
{
	char app[SYSLOG_APP_NAME_MAX + 1];
	size_t n = 0;
	// Skipped bytes do not count towards the limit: "mem test" becomes "memtest".
	for (const char *p = name; *p != '\0' && n < SYSLOG_APP_NAME_MAX; p++)
		if (*p > ' ' && *p < 0x7f)
			app[n++] = *p;
	app[n] = '\0';
	b->add(n > 0 ? app : "-");
}

}  // namespace

int syslog_severity(int type)
{
	switch (type) {
	case RT_FATAL:
		return SEV_CRIT;
	case RT_ERROR:
		return SEV_ERR;
	case RT_WARNING:
		return SEV_WARNING;
	case RT_INFO:
		return SEV_NOTICE;
	case RT_DEBUG:
	case RT_TRACE:
		return SEV_DEBUG;
	default:
		return SEV_INFO;
	}
}

size_t syslog_sd_escape(char *out, size_t size, const char *value, size_t n)
{
	size_t len = 0;
	size_t end = strnlen(value, n);
	for (size_t i = 0; i < end;) {
		unsigned char c = (unsigned char)value[i];
		char esc[4];
		const char *piece = esc;
		size_t k, step = 1;
		if (c == '"' || c == '\\' || c == ']') {
			esc[0] = '\\';
			esc[1] = (char)c;
			k = 2;
		} else if ((k = log_kept_length(value + i, end - i)) > 0) {
			// A whole UTF-8 sequence, or one printable character.
			piece = value + i;
			step = k;
		} else {
			escape_byte(c, esc);
			k = 4;
		}
		if (len + k >= size)
			break;
		memcpy(out + len, piece, k);
		len += k;
		i += step;
	}
	out[len] = '\0';
	return len;
}

size_t syslog_format_report(char *out, size_t size, const struct syslog_origin *o,
			    const struct timespec *when, const struct syslog_report *r)
{
	const struct report_fields *f = r->fields;
	out_buf b = {out, size, 0};
	out[0] = '\0';
	header(&b, o, syslog_severity(r->report->type), when);
	app_name(&b, f->parsed ? f->test : r->step);
	b.add(" ");
	if (r->pid > 0)
		b.number(r->pid);
	else
		b.add("-");
	b.add(" ");
	if (f->parsed)
		b.number(f->number);
	else
		b.add("-");
	b.add(" [kiv@");
	b.add(o->enterprise);
	if (r->run_id[0] != '\0')
		b.param("run", r->run_id);
	if (f->parsed) {
		b.param("test", f->test);
		if (f->subtest[0] != '\0')
			b.param("subtest", f->subtest);
		b.param("device", f->device);
		// A negative number means the field is absent; 0 is a real value and is written.
		if (f->instance >= 0)
			b.param("instance", f->instance);
		if (f->processor >= 0)
			b.param("processor", f->processor);
	} else if (r->step[0] != '\0') {
		b.param("test", r->step);
	}
	b.param("type", report_type_name(r->report->type));
	b.add("] ");
	b.text(r->report->line, r->report->len);
	return b.len;
}

namespace {

// A message of free text: the program and its pid, no message number, and
// the run and test (each when there is one) as structured data.
size_t free_text(char *out, size_t size, const struct syslog_origin *o, int severity, const struct timespec *when,
		 const char *app, pid_t pid, const char *run_id, const char *test, const char *text, size_t len)
{
	out_buf b = {out, size, 0};
	out[0] = '\0';
	header(&b, o, severity, when);
	app_name(&b, app);
	b.add(" ");
	if (pid > 0)
		b.number(pid);
	else
		b.add("-");
	b.add(" - ");
	if (run_id[0] != '\0' || test[0] != '\0') {
		b.add("[kiv@");
		b.add(o->enterprise);
		if (run_id[0] != '\0')
			b.param("run", run_id);
		if (test[0] != '\0')
			b.param("test", test);
		b.add("]");
	} else {
		b.add("-");
	}
	b.add(" ");
	b.text(text, len);
	return b.len;
}

}  // namespace

size_t syslog_format_agent(char *out, size_t size, const struct syslog_origin *o,
			   const struct timespec *when, pid_t agent, const char *run_id,
			   const char *text, size_t len)
{
	return free_text(out, size, o, SEV_NOTICE, when, "diagmond", agent, run_id, "", text, len);
}

size_t syslog_format_output(char *out, size_t size, const struct syslog_origin *o,
			    const struct timespec *when, const char *test, pid_t pid, const char *run_id,
			    const char *text, size_t len)
{
	return free_text(out, size, o, SEV_INFO, when, test, pid, run_id, test, text, len);
}
