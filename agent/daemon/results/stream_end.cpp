#include "stream_end.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ocp_stream.h"
#include "runner.h"

namespace {

// A testRunEnd line of the writer's own form is well under this.
constexpr size_t kTailMax = 512;
const char kRunStart[] = "\"testRunArtifact\":{\"testRunStart\"";
const char kRunEnd[] = "\"testRunArtifact\":{\"testRunEnd\"";

const char kSeqKey[] = "{\"sequenceNumber\":";
// The largest sequence number an ending numbers on from: far below LONG_MAX,
// so that the lines it adds cannot overflow, and below 2^53, the largest
// integer that a reader keeping numbers as doubles holds exactly.
constexpr long kSeqMax = (1L << 53) - 1024;

// What follows a line's sequence number and time stamp, or nullptr when the
// line is not of the writer's own form; *seq is -1 then when the line has a
// sequence number out of [0, kSeqMax].
const char *line_rest(const char *line, long *seq, char stamp[OCP_STAMP_SIZE])
{
	*seq = 0;
	if (strncmp(line, kSeqKey, sizeof kSeqKey - 1) != 0)
		return nullptr;
	const char *at = line + sizeof kSeqKey - 1;
	if (*at == '-') {
		*seq = -1;
		return nullptr;
	}
	long n = 0;
	const char *digits = at;
	for (; *at >= '0' && *at <= '9'; at++) {
		if (n > (kSeqMax - (*at - '0')) / 10) {
			*seq = -1;
			return nullptr;
		}
		n = n * 10 + (*at - '0');
	}
	if (at == digits)
		return nullptr;
	int used = 0;
	if (sscanf(at, ",\"timestamp\":\"%31[^\"]\",%n", stamp, &used) < 1 || used == 0)
		return nullptr;
	*seq = n;
	return at + used;
}

// The writer runs one test at a time: only the last step begun can be open,
// and the lines after its start are looked for in this much of the tail.
constexpr size_t kTailScanMax = 1 << 20;
// The writer's first two lines: schemaVersion, then testRunStart.
constexpr size_t kHeadMax = 2 * (size_t)OCP_LINE_MAX;
// Enough of a line to tell what it is.
constexpr size_t kPrefixMax = 160;

// The head, then the tail; large, so not on the stack.
char window[kTailScanMax + OCP_LINE_MAX];

// Reads len bytes at offset; false (errno set) when they cannot all be read.
bool read_at(int fd, char *buf, size_t len, off_t offset)
{
	size_t have = 0;
	while (have < len) {
		ssize_t got = pread(fd, buf + have, len - have, offset + (off_t)have);
		if (got == -1 && errno == EINTR)
			continue;
		if (got <= 0) {
			if (got == 0)
				errno = EIO;
			return false;
		}
		have += (size_t)got;
	}
	return true;
}

// The rest of the line [from, to) after its number and stamp, when it is of
// the writer's own form; prefix holds the first bytes of it.
const char *line_kind(const char *from, const char *to, char prefix[kPrefixMax + 1], long *seq,
		      char stamp[OCP_STAMP_SIZE])
{
	size_t n = (size_t)(to - from);
	*seq = 0;
	if (n >= OCP_LINE_MAX)
		return nullptr;
	if (n > kPrefixMax)
		n = kPrefixMax;
	memcpy(prefix, from, n);
	prefix[n] = '\0';
	return line_rest(prefix, seq, stamp);
}

// Whether a run starts in the first two lines of the file.
bool run_starts(int fd, off_t size)
{
	size_t len = size < (off_t)kHeadMax ? (size_t)size : kHeadMax;
	if (!read_at(fd, window, len, 0))
		return false;
	const char *at = window, *end = window + len;
	for (int n = 0; n < 2 && at < end; n++) {
		const char *nl = (const char *)memchr(at, '\n', (size_t)(end - at));
		if (nl == nullptr)
			return false;
		char prefix[kPrefixMax + 1], stamp[OCP_STAMP_SIZE];
		long seq;
		const char *rest = line_kind(at, nl, prefix, &seq, stamp);
		if (rest != nullptr && strncmp(rest, kRunStart, sizeof kRunStart - 1) == 0)
			return true;
		at = nl + 1;
	}
	return false;
}

enum scan_rc { SCAN_OPEN, SCAN_ENDED, SCAN_NOT_OURS, SCAN_FAILED };

// Reads a bounded tail of the stream fd of size bytes: its last line, the
// step still open, and where its last whole line ends (complete_end). Only
// a tail that can be a line the writer did not finish (no newline, shorter
// than a line of the writer's) is left past complete_end; err says why a
// file is not the agent's as it ends.
enum scan_rc scan_tail(int fd, off_t size, struct stream_scan *st, off_t *complete_end, char *err,
		       size_t errlen)
{
	st->last_seq = -1;
	st->last = {0, 0};
	st->open_step = 0;
	if (!run_starts(fd, size)) {
		snprintf(err, errlen, "no run starts in it");
		return SCAN_NOT_OURS;
	}
	size_t want = size < (off_t)sizeof window ? (size_t)size : sizeof window;
	off_t from = size - (off_t)want;
	if (!read_at(fd, window, want, from)) {
		snprintf(err, errlen, "pread: %s", strerror(errno));
		return SCAN_FAILED;
	}
	const char *end = window + want;
	if (end[-1] != '\n') {
		size_t look = want < (size_t)OCP_LINE_MAX ? want : (size_t)OCP_LINE_MAX;
		const char *nl = (const char *)memrchr(end - look, '\n', look);
		if (nl == nullptr) {
			snprintf(err, errlen, "its last %zu bytes hold no line end: no line of the agent's", look);
			return SCAN_NOT_OURS;
		}
		end = nl + 1;
	}
	*complete_end = from + (off_t)(end - window);
	// From the last whole line back to the last step's start or end.
	bool last_line = true;
	long after = 0;		// the sequence number of the line after this one
	// The line before the start or end found is read too: the last line
	// must number on from the one before it even when it is that start.
	enum scan_rc found = SCAN_NOT_OURS;
	for (const char *nl = end - 1;;) {
		const char *before = (const char *)memrchr(window, '\n', (size_t)(nl - window));
		if (before == nullptr && from > 0)
			break;	// the window begins inside this line
		const char *line = before == nullptr ? window : before + 1;
		char prefix[kPrefixMax + 1], stamp[OCP_STAMP_SIZE];
		long seq;
		const char *rest = line_kind(line, nl, prefix, &seq, stamp);
		if (rest == nullptr && seq == -1) {
			snprintf(err, errlen, "a sequence number in its tail is out of range");
			return SCAN_NOT_OURS;
		}
		// Each line of the writer's numbers on from the one before it.
		if (rest != nullptr && !last_line && seq != after - 1) {
			snprintf(err, errlen, "sequence number %ld is followed by %ld: not numbered on", seq, after);
			return SCAN_NOT_OURS;
		}
		if (found != SCAN_NOT_OURS)
			return found;
		if (rest != nullptr)
			after = seq;
		if (last_line) {
			if (rest == nullptr) {
				snprintf(err, errlen, "its last line is not of the agent's form");
				return SCAN_NOT_OURS;
			}
			st->last_seq = seq;
			struct timeval tv;
			if (ocp_parse_stamp(stamp, &tv))
				st->last = tv;
			if (strncmp(rest, kRunEnd, sizeof kRunEnd - 1) == 0)
				return SCAN_ENDED;
			last_line = false;
		}
		if (rest != nullptr) {
			int id = 0;
			int at = 0;
			if (strncmp(rest, kRunStart, sizeof kRunStart - 1) == 0) {
				found = SCAN_OPEN;
			} else if (sscanf(rest, "\"testStepArtifact\":{\"testStepId\":\"%d\",%n", &id, &at) >= 1 &&
				   at != 0 && id >= 1 && id <= RUNNER_TESTS_MAX) {
				if (strncmp(rest + at, "\"testStepEnd\"", 13) != 0)
					st->open_step = id;
				found = SCAN_OPEN;
			}
		}
		if (before == nullptr)
			break;
		nl = before;
	}
	if (found != SCAN_NOT_OURS)
		return found;
	snprintf(err, errlen, "no step begins or ends in its last %zu bytes", want);
	return SCAN_NOT_OURS;
}

// Opens the stream for appending when it is a regular file of the agent's.
int open_own(int dirfd, const char *name, int flags, struct stat *st)
{
	int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return -1;
	if (fstat(fd, st) == -1 || !S_ISREG(st->st_mode) || st->st_uid != geteuid()) {
		close(fd);
		errno = EPERM;
		return -1;
	}
	return fd;
}

void step_members(struct json_text *j, int step_id)
{
	json_raw(j, "\"testStepArtifact\":{\"testStepId\":\"");
	json_long(j, step_id);
	json_raw(j, "\",");
}

// The stream that an ending writes to; large, so not on the stack.
struct ocp_stream side;
char body[OCP_LINE_MAX];

}  // namespace

void stream_step_error(struct json_text *j, int step_id, const char *symptom, const char *message)
{
	step_members(j, step_id);
	json_raw(j, "\"error\":{\"symptom\":\"");
	json_raw(j, symptom);
	json_raw(j, "\",\"message\":");
	json_cstr(j, message);
	json_raw(j, "}}");
}

void stream_step_end(struct json_text *j, int step_id, const char *status)
{
	step_members(j, step_id);
	json_raw(j, "\"testStepEnd\":{\"status\":\"");
	json_raw(j, status);
	json_raw(j, "\"}}");
}

void stream_run_error(struct json_text *j, const char *symptom, const char *message)
{
	json_raw(j, "\"testRunArtifact\":{\"error\":{\"symptom\":\"");
	json_raw(j, symptom);
	json_raw(j, "\",\"message\":");
	json_cstr(j, message);
	json_raw(j, "}}");
}

void stream_run_end(struct json_text *j, const char *status, const char *result)
{
	json_raw(j, "\"testRunArtifact\":{\"testRunEnd\":{\"status\":\"");
	json_raw(j, status);
	json_raw(j, "\",\"result\":\"");
	json_raw(j, result);
	json_raw(j, "\"}}");
}

enum stream_end_rc stream_end(int dirfd, const char *name, const struct stream_ending *e,
			      struct stream_scan *scan, char *err, size_t errlen)
{
	struct stat st;
	int fd = open_own(dirfd, name, O_RDWR | O_APPEND, &st);
	if (fd == -1) {
		snprintf(err, errlen, "open results/%s: %s", name, strerror(errno));
		// A stream removed meanwhile (by an expiry, or by hand) is no
		// longer the agent's to end.
		return errno == EPERM || errno == ENOENT ? STREAM_NOT_OURS : STREAM_NOT_WRITTEN;
	}
	struct stream_scan own = {};
	if (scan == nullptr)
		scan = &own;
	// A stream as the last try left it is not read again.
	if (!scan->valid || scan->dev != st.st_dev || scan->ino != st.st_ino || scan->size != st.st_size) {
		scan->valid = false;
		char why[STREAM_END_TEXT_MAX];
		off_t complete_end = st.st_size;
		switch (scan_tail(fd, st.st_size, scan, &complete_end, why, sizeof why)) {
		case SCAN_ENDED:
			close(fd);
			return STREAM_HAD_END;
		case SCAN_NOT_OURS:
			snprintf(err, errlen, "results/%s: %s", name, why);
			close(fd);
			return STREAM_NOT_OURS;
		case SCAN_FAILED:
			snprintf(err, errlen, "results/%s: %s", name, why);
			close(fd);
			return STREAM_NOT_WRITTEN;
		case SCAN_OPEN:
			break;
		}
		if (complete_end < st.st_size && ftruncate(fd, complete_end) == -1) {
			snprintf(err, errlen, "results/%s: unfinished last line not cut: ftruncate: %s", name,
				 strerror(errno));
			close(fd);
			return STREAM_NOT_WRITTEN;
		}
		scan->valid = true;
		scan->dev = st.st_dev;
		scan->ino = st.st_ino;
		scan->size = complete_end;
	}
	ocp_adopt(&side, fd, name, scan->last_seq, &scan->last, e->at_last_time);
	// Each line on its own: a line that fails is made again by the next
	// try, from what the file then holds (read again when it grew).
	struct json_text j;
	const struct timeval *run_at = timerisset(&e->run_ended) ? &e->run_ended : nullptr;
	if (scan->open_step != 0) {
		// A step whose end is not known ended, at the latest, with its run.
		const struct timeval *step_at = &e->step_ended[scan->open_step - 1];
		if (!timerisset(step_at))
			step_at = run_at;
		json_init(&j, body, sizeof body);
		stream_step_error(&j, scan->open_step, e->step_symptom, e->step_message);
		if (ocp_write_at(&side, j.buf, step_at, err, errlen) == -1)
			goto failed;
		json_init(&j, body, sizeof body);
		stream_step_end(&j, scan->open_step, "ERROR");
		if (ocp_write_at(&side, j.buf, step_at, err, errlen) == -1)
			goto failed;
	}
	json_init(&j, body, sizeof body);
	stream_run_error(&j, e->run_symptom, e->run_message);
	if (ocp_write_at(&side, j.buf, run_at, err, errlen) == -1)
		goto failed;
	json_init(&j, body, sizeof body);
	stream_run_end(&j, "ERROR", e->result);
	if (ocp_write_at(&side, j.buf, run_at, err, errlen) == -1)
		goto failed;
	ocp_close(&side);
	return STREAM_ENDED;
failed:
	if (fstat(side.fd, &st) == -1 || st.st_size != scan->size)
		scan->valid = false;
	ocp_close(&side);
	return STREAM_NOT_WRITTEN;
}

bool stream_has_end(int dirfd, const char *name)
{
	struct stat st;
	int fd = open_own(dirfd, name, O_RDONLY, &st);
	if (fd == -1)
		return true;	// nothing the agent may end
	char tail[kTailMax + 1];
	off_t from = st.st_size > (off_t)kTailMax ? st.st_size - (off_t)kTailMax : 0;
	ssize_t got = pread(fd, tail, kTailMax, from);
	close(fd);
	if (got <= 0 || tail[got - 1] != '\n')
		return false;
	tail[got - 1] = '\0';
	const char *line = strrchr(tail, '\n');
	line = line == nullptr ? tail : line + 1;
	long seq;
	char stamp[OCP_STAMP_SIZE];
	const char *rest = line_rest(line, &seq, stamp);
	return rest != nullptr && strncmp(rest, kRunEnd, sizeof kRunEnd - 1) == 0;
}
