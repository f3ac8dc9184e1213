#include "ocp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "json_text.h"
#include "line_write.h"

namespace {

// What a stream file is made with; the folder is the agent's own.
constexpr int kCreateFlags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kStreamMode = 0644;

bool earlier(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

// The time stamp's seconds part changes once a second: formatted then only.
struct stamp_cache {
	time_t sec = -1;
	char text[OCP_STAMP_SIZE];
} cache;

}  // namespace

void ocp_stamp(const struct timeval *tv, char *buf, size_t size)
{
	if (tv->tv_sec != cache.sec) {
		struct tm tm;
		time_t sec = tv->tv_sec;
		if (gmtime_r(&sec, &tm) == nullptr)
			memset(&tm, 0, sizeof tm);
		strftime(cache.text, sizeof cache.text, "%Y-%m-%dT%H:%M:%S", &tm);
		cache.sec = tv->tv_sec;
	}
	// "YYYY-MM-DDTHH:MM:SS" (19), ".", six digits, "Z" and the zero.
	size_t n = strnlen(cache.text, sizeof cache.text);
	if (size < n + 9) {
		if (size > 0)
			buf[0] = '\0';
		return;
	}
	memcpy(buf, cache.text, n);
	long usec = (long)tv->tv_usec;
	if (usec < 0 || usec > 999999)
		usec = 0;
	buf[n] = '.';
	for (int i = 6; i >= 1; i--) {
		buf[n + (size_t)i] = (char)('0' + usec % 10);
		usec /= 10;
	}
	buf[n + 7] = 'Z';
	buf[n + 8] = '\0';
}

bool ocp_parse_stamp(const char *text, struct timeval *tv)
{
	struct tm tm;
	memset(&tm, 0, sizeof tm);
	const char *rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
	if (rest == nullptr)
		return false;
	long usec = 0;
	if (*rest == '.') {
		char *end;
		usec = strtol(rest + 1, &end, 10);
		if (end - (rest + 1) != 6 || usec < 0)
			return false;
		rest = end;
	}
	if (*rest != 'Z')
		return false;
	tv->tv_sec = timegm(&tm);
	tv->tv_usec = usec;
	return true;
}

int ocp_create(struct ocp_stream *s, int dirfd, const char *name, char *err, size_t errlen)
{
	s->fd = -1;
	s->next_seq = 0;
	s->pending_len = 0;
	s->lost = 0;
	s->held_time = false;
	timerclear(&s->last);
	if (snprintf(s->name, sizeof s->name, "%s", name) >= (int)sizeof s->name) {
		snprintf(err, errlen, "results file name too long: %s", name);
		return -1;
	}
	int fd = openat(dirfd, name, kCreateFlags, kStreamMode);
	if (fd == -1) {
		snprintf(err, errlen, "open results/%s: %s", name, strerror(errno));
		return -1;
	}
	// Readers need no more than read access, whatever the umask was.
	if (fchmod(fd, kStreamMode) == -1) {
		snprintf(err, errlen, "fchmod results/%s: %s", name, strerror(errno));
		close(fd);
		unlinkat(dirfd, name, 0);
		return -1;
	}
	s->fd = fd;
	if (ocp_write(s, "\"schemaVersion\":{\"major\":2,\"minor\":0}", err, errlen) == -1) {
		// An empty file would be a stream that no reader or agent can end.
		close(fd);
		unlinkat(dirfd, name, 0);
		s->fd = -1;
		return -1;
	}
	return 0;
}

void ocp_adopt(struct ocp_stream *s, int fd, const char *name, long last_seq, const struct timeval *last,
	       bool held_time)
{
	s->fd = fd;
	s->pending_len = 0;
	s->lost = 0;
	s->next_seq = last_seq + 1;
	s->last = *last;
	s->held_time = held_time && timerisset(last);
	snprintf(s->name, sizeof s->name, "%s", name);
}

namespace {

// Writes len bytes of whole lines, in one write(2) unless it stops short.
int write_out(struct ocp_stream *s, const char *bytes, size_t len, char *err, size_t errlen)
{
	struct line_write w;
	if (line_write_all(s->fd, bytes, len, &w))
		return 0;
	// The lines lost are the last ones made: the numbering goes on from the
	// last one in the file, so that it has no gap.
	s->lost += w.lost;
	s->next_seq -= (long)w.lost;
	if (w.cut_failed != nullptr)
		snprintf(err, errlen, "write results/%s: %s; %s: %s, a torn line stays", s->name, strerror(w.err),
			 w.cut_failed, strerror(w.cut_err));
	else
		snprintf(err, errlen, "write results/%s: %s", s->name, strerror(w.err));
	return -1;
}

// Begins the next line in j: the sequence number and the time stamp. The
// lines gathered in one drain share the first one's time: the clock is read
// once per write.
// at (or nullptr): the time the line stands for, when it is not now.
int line_head(struct ocp_stream *s, struct json_text *j, const struct timeval *at, struct timeval *now, char *err,
	      size_t errlen)
{
	if (s->fd == -1) {
		snprintf(err, errlen, "results stream not open");
		return -1;
	}
	if (at != nullptr)
		*now = *at;
	else if (s->pending_len > 0 || s->held_time)
		*now = s->last;
	else
		gettimeofday(now, nullptr);
	if (earlier(now, &s->last))
		*now = s->last;
	// Lines that share a time share its text too.
	if (s->stamp_text[0] == '\0' || now->tv_sec != s->stamped.tv_sec || now->tv_usec != s->stamped.tv_usec) {
		ocp_stamp(now, s->stamp_text, sizeof s->stamp_text);
		s->stamped = *now;
	}
	json_raw(j, "{\"sequenceNumber\":");
	json_long(j, s->next_seq);
	json_raw(j, ",\"timestamp\":\"");
	json_raw(j, s->stamp_text);
	json_raw(j, "\",");
	return 0;
}

// Ends the line begun in j; it counts once it fits whole.
int line_end(struct ocp_stream *s, struct json_text *j, const struct timeval *now, char *err, size_t errlen)
{
	json_raw(j, "}\n");
	if (j->full) {
		snprintf(err, errlen, "results line %ld longer than %d bytes: not written", s->next_seq,
			 (int)OCP_LINE_MAX);
		return -1;
	}
	s->next_seq++;
	s->last = *now;
	return 0;
}

// Makes the next line into j (sequence number, time stamp, body).
int make_line(struct ocp_stream *s, const char *body, const struct timeval *at, struct json_text *j, char *err,
	      size_t errlen)
{
	struct timeval now;
	if (line_head(s, j, at, &now, err, errlen) == -1)
		return -1;
	json_raw(j, body);
	return line_end(s, j, &now, err, errlen);
}

}  // namespace

int ocp_flush(struct ocp_stream *s, char *err, size_t errlen)
{
	if (s->fd == -1 || s->pending_len == 0)
		return 0;
	size_t len = s->pending_len;
	s->pending_len = 0;
	return write_out(s, s->pending, len, err, errlen);
}

int ocp_write(struct ocp_stream *s, const char *body, char *err, size_t errlen)
{
	return ocp_write_at(s, body, nullptr, err, errlen);
}

int ocp_write_at(struct ocp_stream *s, const char *body, const struct timeval *at, char *err, size_t errlen)
{
	static char line[OCP_LINE_MAX];
	struct json_text j;
	json_init(&j, line, sizeof line);
	// When the gathered lines cannot be written, this one is not tried.
	if (ocp_flush(s, err, errlen) == -1) {
		s->lost++;
		return -1;
	}
	if (make_line(s, body, at, &j, err, errlen) == -1)
		return -1;
	return write_out(s, line, j.len, err, errlen);
}

int ocp_append_begin(struct ocp_stream *s, struct json_text *j, char *err, size_t errlen)
{
	// A line always fits in an empty buffer: flushed first when it may not
	// (the buffer is empty after a failed flush too).
	int flushed = 0;
	if (sizeof s->pending - s->pending_len < OCP_LINE_MAX && ocp_flush(s, err, errlen) == -1)
		flushed = 1;
	json_init(j, s->pending + s->pending_len, OCP_LINE_MAX);
	char head_err[128];
	if (line_head(s, j, nullptr, &s->begun, head_err, sizeof head_err) == -1) {
		snprintf(err, errlen, "%s", head_err);
		return -1;
	}
	return flushed;
}

int ocp_append_end(struct ocp_stream *s, struct json_text *j, char *err, size_t errlen)
{
	if (line_end(s, j, &s->begun, err, errlen) == -1)
		return -1;
	s->pending_len += j->len;
	return 0;
}

int ocp_append(struct ocp_stream *s, const char *body, char *err, size_t errlen)
{
	struct json_text j;
	int begun = ocp_append_begin(s, &j, err, errlen);
	if (begun == -1)
		return -1;
	json_raw(&j, body);
	char end_err[128];
	if (ocp_append_end(s, &j, end_err, sizeof end_err) == -1) {
		if (begun == 0)
			snprintf(err, errlen, "%s", end_err);
		return -1;
	}
	return begun == 0 ? 0 : -1;
}

void ocp_close(struct ocp_stream *s)
{
	// Room for a failed write's text with the stream's whole name, though
	// nothing reports it at the close.
	char err[NAME_MAX + 256];
	ocp_flush(s, err, sizeof err);
	if (s->fd != -1)
		close(s->fd);
	s->fd = -1;
}
