#include "agent_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log_escape.h"
#include "report_reader.h"
#include "report_views.h"
#include "safe_files.h"

namespace {

int log_fd = -1;
char log_path[PATH_MAX];

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT;
constexpr mode_t kLogMode = 0644;

void write_line(const char *line, size_t len)
{
	while (len > 0) {
		ssize_t done = write(log_fd, line, len);
		if (done == -1 && errno == EINTR)
			continue;
		if (done <= 0) {
			fprintf(stderr, "diagmond: write %s: %s\n", log_path,
				done == 0 ? "nothing written" : strerror(errno));
			return;
		}
		line += done;
		len -= (size_t)done;
	}
}

// No byte of the text is one that log_escape changes (controls, DEL).
bool nothing_to_escape(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c < 0x20 || c == 0x7f)
			return false;
	}
	return true;
}

}  // namespace

int agent_log_open(const char *path, char *err, size_t errlen)
{
	if (snprintf(log_path, sizeof log_path, "%s", path) >= (int)sizeof log_path) {
		snprintf(err, errlen, "log path too long: %s", path);
		return -1;
	}
	tzset();
	log_fd = safe_open(log_path, kLogFlags, kLogMode, err, errlen);
	if (log_fd == -1)
		return -1;
	return 0;
}

int agent_log_reopen(void)
{
	char err[PATH_MAX + 128];
	int fd = safe_open(log_path, kLogFlags, kLogMode, err, sizeof err);
	if (fd == -1) {
		agent_log("log not reopened: %s", err);
		return -1;
	}
	// In place: every thread keeps writing to the same descriptor number.
	if (dup3(fd, log_fd, O_CLOEXEC) == -1) {
		agent_log("log not reopened: dup3: %s", strerror(errno));
		close(fd);
		return -1;
	}
	close(fd);
	return 0;
}

int agent_log_fd(void)
{
	return log_fd;
}

void agent_log(const char *fmt, ...)
{
	char line[AGENT_LOG_LINE_MAX];
	time_t now = time(nullptr);
	struct tm tm;
	size_t len = strlen("diagmond: ");
	memcpy(line, "diagmond: ", len);
	if (localtime_r(&now, &tm) != nullptr)
		len += strftime(line + len, sizeof line - len, "%m/%d/%y %H:%M:%S ", &tm);

	// The text may carry names and commands from outside: escaped.
	char text[AGENT_LOG_LINE_MAX];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	if (n < 0)
		n = 0;
	size_t text_len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
	size_t stamp_len = len;
	// One byte stays free for the newline.
	len += log_escape(text, text_len, line + len, sizeof line - len - 1);
	line[len++] = '\n';
	write_line(line, len);
	views_agent_line(line + stamp_len, len - stamp_len - 1);
}

size_t agent_log_format_report(const char *text, size_t len, char *out, size_t outlen)
{
	// A record is one line: its own final line break is not part of it.
	if (len > REPORT_TEXT_MAX)
		len = REPORT_TEXT_MAX;
	if (len > 0 && text[len - 1] == '\n')
		len--;
	// Most lines hold nothing to escape: they are copied as they are.
	size_t used;
	if (len < outlen - 1 && nothing_to_escape(text, len)) {
		memcpy(out, text, len);
		used = len;
	} else {
		used = log_escape(text, len, out, outlen - 1);
	}
	out[used++] = '\n';
	return used;
}

void agent_log_report(const char *text, size_t len)
{
	char line[AGENT_REPORT_LINE_MAX];
	write_line(line, agent_log_format_report(text, len, line, sizeof line));
}

void agent_log_write(const char *lines, size_t len)
{
	write_line(lines, len);
}
