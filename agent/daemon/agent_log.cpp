#include "agent_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "line_write.h"
#include "log_escape.h"
#include "report_reader.h"
#include "report_views.h"
#include "safe_files.h"

namespace {

int log_fd = -1;
char log_path[PATH_MAX];

// Lines that could not be written since the last one that could, and why.
pthread_mutex_t lost_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned long lost_lines;
int lost_errno;

// The first line lost says so on standard error and in the system log, once:
// an operator must not find the log silently short.
// The log's path as standard error (the journal, under the init system) and
// the system log get it: it comes from the setting, so it is escaped.
constexpr size_t kEscapedPathMax = PATH_MAX * 4;

const char *escaped_path(char (&out)[kEscapedPathMax])
{
	log_escape(log_path, strlen(log_path), out, sizeof out);
	return out;
}

void tell_lost(int err)
{
	char path[kEscapedPathMax];
	escaped_path(path);
	fprintf(stderr, "diagmond: write %s: %s; log lines are lost until it can be written\n", path,
		strerror(err));
	openlog("diagmond", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	syslog(LOG_ERR, "write %s: %s; log lines are lost until it can be written", path, strerror(err));
}

// A torn line that could not be cut back stays in the log: said where the
// loss itself is said.
void tell_torn(const struct line_write *w)
{
	char path[kEscapedPathMax];
	escaped_path(path);
	fprintf(stderr, "diagmond: %s %s: %s; a torn line stays in the log\n", w->cut_failed, path,
		strerror(w->cut_err));
	openlog("diagmond", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	syslog(LOG_ERR, "%s %s: %s; a torn line stays in the log", w->cut_failed, path, strerror(w->cut_err));
}

// Writes whole lines; false (and *w says what was lost) when they are not
// all in the log.
bool write_all(const char *lines, size_t len, struct line_write *w)
{
	if (line_write_all(log_fd, lines, len, w))
		return true;
	if (w->cut_failed != nullptr)
		tell_torn(w);
	return false;
}

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kLogMode = 0644;

// True when the lines are in the log.
bool write_line(const char *line, size_t len)
{
	pthread_mutex_lock(&lost_lock);
	if (lost_lines > 0) {
		// Written again: first a line that counts what was lost.
		char note[256];
		time_t now = time(nullptr);
		struct tm tm;
		char stamp[32] = "";
		if (localtime_r(&now, &tm) != nullptr)
			strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S ", &tm);
		int n = snprintf(note, sizeof note, "diagmond: %s%lu log lines were lost: write %s: %s\n", stamp,
				 lost_lines, "the log", strerror(lost_errno));
		struct line_write w;
		if (n > 0 && write_all(note, (size_t)n < sizeof note ? (size_t)n : sizeof note - 1, &w)) {
			char path[kEscapedPathMax];
			syslog(LOG_NOTICE, "log %s written again; %lu lines were lost", escaped_path(path), lost_lines);
			lost_lines = 0;
		}
	}
	struct line_write w = {};
	if (lost_lines == 0 && write_all(line, len, &w)) {
		pthread_mutex_unlock(&lost_lock);
		return true;
	}
	// Not tried while the note cannot go out: every line given is lost.
	if (lost_lines > 0) {
		w.lost = 0;
		for (size_t i = 0; i < len; i++)
			w.lost += line[i] == '\n';
		if (w.lost == 0)
			w.lost = 1;
	}
	bool first = lost_lines == 0;
	lost_lines += w.lost;
	if (first) {
		lost_errno = w.err;
		tell_lost(w.err);
	}
	pthread_mutex_unlock(&lost_lock);
	return false;
}

// No byte of the text is one that log_escape changes (controls, DEL, bytes
// that are not UTF-8).
bool nothing_to_escape(const char *text, size_t len)
{
	return log_plain_prefix(text, len) == len;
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

namespace {

// One line of the agent's own: its mark and time stamp, then the text,
// escaped; its length with the line break. *stamp_len: where the text begins.
__attribute__((format(printf, 4, 0))) size_t agent_line(char *line, size_t size, size_t *stamp_len,
							 const char *fmt, va_list ap)
{
	time_t now = time(nullptr);
	struct tm tm;
	size_t len = strlen("diagmond: ");
	memcpy(line, "diagmond: ", len);
	if (localtime_r(&now, &tm) != nullptr)
		len += strftime(line + len, size - len, "%m/%d/%y %H:%M:%S ", &tm);

	// The text may carry names and commands from outside: escaped.
	char text[AGENT_LOG_LINE_MAX];
	int n = vsnprintf(text, sizeof text, fmt, ap);
	if (n < 0)
		n = 0;
	size_t text_len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
	*stamp_len = len;
	// One byte stays free for the newline.
	len += log_escape(text, text_len, line + len, size - len - 1);
	line[len++] = '\n';
	return len;
}

__attribute__((format(printf, 4, 5))) size_t agent_line_of(char *line, size_t size, size_t *stamp_len,
							    const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	size_t len = agent_line(line, size, stamp_len, fmt, ap);
	va_end(ap);
	return len;
}


// One reopen at a time: SIGHUP's and the checks' that the log's name still
// leads to the file written. Taken before lost_lock, never inside it.
pthread_mutex_t reopen_lock = PTHREAD_MUTEX_INITIALIZER;

// What the name leads to when it is not the file written: nothing (removed),
// or another file (since when it was first seen).
struct name_seen {
	bool seen;
	bool missing;
	dev_t dev;
	ino_t ino;
	struct timespec since;
};
// A rotation renames the log, creates the new file and then sends SIGHUP,
// which opens it: a check takes the name only once it has stayed so longer
// than that takes, missing (a file made by the agent in the moment between
// the rename and the create would fail the create) or another file (which
// the rotation's SIGHUP picks up, once).
constexpr long kMissingWaitMs = 1000;
constexpr long kOtherFileWaitMs = 5000;
// A name that could not be opened is tried again only when what lies there
// changes, or this long after, and its failure is said once.
constexpr long kRefusedRetryMs = 60000;
struct name_seen changed;
struct name_seen refused;

struct timespec monotonic_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts;
}

bool same_name(const struct name_seen &n, bool missing, const struct stat &st)
{
	return n.seen && n.missing == missing && (missing || (n.dev == st.st_dev && n.ino == st.st_ino));
}

struct name_seen name_of(bool missing, const struct stat &st)
{
	struct name_seen n = {true, missing, missing ? 0 : st.st_dev, missing ? 0 : st.st_ino, monotonic_now()};
	return n;
}

long ms_from(const struct timespec &since)
{
	struct timespec now = monotonic_now();
	return (long)(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Called with reopen_lock held. quiet: a failure already said is not said
// again.
int reopen_locked(const char *why, bool quiet)
{
	char err[PATH_MAX + 128];
	int fd = safe_open(log_path, kLogFlags, kLogMode, err, sizeof err);
	if (fd == -1) {
		if (!quiet)
			agent_log("log not reopened: %s", err);
		return -1;
	}
	char line[AGENT_LOG_LINE_MAX];
	size_t stamp_len;
	size_t len = agent_line_of(line, sizeof line, &stamp_len, "log reopened (%s)", why);
	// In place: every thread keeps writing to the same descriptor number.
	// Under the writers' lock, so that the line that says so is the new
	// file's first and nothing goes to the old file after it.
	pthread_mutex_lock(&lost_lock);
	int dup_err = dup3(fd, log_fd, O_CLOEXEC) == -1 ? errno : 0;
	struct line_write w = {};
	bool marked = dup_err == 0 && write_all(line, len, &w);
	pthread_mutex_unlock(&lost_lock);
	close(fd);
	if (dup_err != 0) {
		agent_log("log not reopened: dup3: %s", strerror(dup_err));
		return -1;
	}
	if (marked)
		views_agent_line(line + stamp_len, len - stamp_len - 1);
	changed.seen = false;
	refused.seen = false;
	return 0;
}

}  // namespace

int agent_log_reopen(const char *why)
{
	pthread_mutex_lock(&reopen_lock);
	int rc = reopen_locked(why, false);
	pthread_mutex_unlock(&reopen_lock);
	return rc;
}

namespace {

// Called with reopen_lock held: whether the log's name is to be opened again
// now. *named and *missing tell what lies there; *again, that it was refused
// before.
bool reopen_due(struct stat *named, bool *missing, bool *again)
{
	struct stat written;
	if (log_fd == -1 || fstat(log_fd, &written) == -1)
		return false;
	// The name itself: a link there is not the file, and is refused.
	int rc = lstat(log_path, named);
	*missing = rc == -1 && errno == ENOENT;
	if (rc == 0 && named->st_dev == written.st_dev && named->st_ino == written.st_ino) {
		changed.seen = refused.seen = false;
		return false;
	}
	if (rc == -1 && !*missing)
		return false;	// nothing to tell: the folder cannot be looked at
	*again = same_name(refused, *missing, *named);
	if (*again && ms_from(refused.since) < kRefusedRetryMs)
		return false;
	if (!same_name(changed, *missing, *named))
		changed = name_of(*missing, *named);
	return ms_from(changed.since) >= (*missing ? kMissingWaitMs : kOtherFileWaitMs);
}

}  // namespace

void agent_log_check_name(void)
{
	pthread_mutex_lock(&reopen_lock);
	struct stat named;
	bool missing = false, again = false;
	if (reopen_due(&named, &missing, &again) && reopen_locked("its file was removed or replaced", again) == -1)
		refused = name_of(missing, named);
	pthread_mutex_unlock(&reopen_lock);
}

int agent_log_fd(void)
{
	return log_fd;
}

namespace {

// One line to the log, and to the views when it was written or when
// `forward_unwritten` says a line the log could not take goes there anyway.
__attribute__((format(printf, 2, 0))) bool log_line(bool forward_unwritten, const char *fmt, va_list ap)
{
	char line[AGENT_LOG_LINE_MAX];
	size_t stamp_len;
	size_t len = agent_line(line, sizeof line, &stamp_len, fmt, ap);
	bool written = write_line(line, len);
	if (written || forward_unwritten)
		views_agent_line(line + stamp_len, len - stamp_len - 1);
	return written;
}

}  // namespace

bool agent_log(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool written = log_line(true, fmt, ap);
	va_end(ap);
	return written;
}

bool agent_log_kept(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool written = log_line(false, fmt, ap);
	va_end(ap);
	return written;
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
