#include "ocp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "json_text.h"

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
	snprintf(buf, size, "%s.%06ldZ", cache.text, (long)tv->tv_usec);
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
	return ocp_write(s, "\"schemaVersion\":{\"major\":2,\"minor\":0}", err, errlen);
}

void ocp_adopt(struct ocp_stream *s, int fd, const char *name, long last_seq, const struct timeval *last)
{
	s->fd = fd;
	s->next_seq = last_seq + 1;
	s->last = *last;
	snprintf(s->name, sizeof s->name, "%s", name);
}

int ocp_write(struct ocp_stream *s, const char *body, char *err, size_t errlen)
{
	if (s->fd == -1) {
		snprintf(err, errlen, "results stream not open");
		return -1;
	}
	struct timeval now;
	gettimeofday(&now, nullptr);
	if (earlier(&now, &s->last))
		now = s->last;
	char stamp[OCP_STAMP_SIZE];
	ocp_stamp(&now, stamp, sizeof stamp);

	static char line[OCP_LINE_MAX];
	struct json_text j;
	json_init(&j, line, sizeof line);
	json_raw(&j, "{\"sequenceNumber\":");
	json_long(&j, s->next_seq);
	json_raw(&j, ",\"timestamp\":\"");
	json_raw(&j, stamp);
	json_raw(&j, "\",");
	json_raw(&j, body);
	json_raw(&j, "}\n");
	if (j.full) {
		snprintf(err, errlen, "results line %ld longer than %d bytes: not written", s->next_seq,
			 (int)OCP_LINE_MAX);
		return -1;
	}
	ssize_t done;
	do
		done = write(s->fd, line, j.len);
	while (done == -1 && errno == EINTR);
	if (done != (ssize_t)j.len) {
		snprintf(err, errlen, "write results/%s: %s", s->name,
			 done == -1 ? strerror(errno) : "short write");
		return -1;
	}
	s->next_seq++;
	s->last = now;
	return 0;
}

void ocp_close(struct ocp_stream *s)
{
	if (s->fd != -1)
		close(s->fd);
	s->fd = -1;
}
