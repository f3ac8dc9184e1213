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

struct stream_state {
	long last_seq = -1;
	struct timeval last = {0, 0};
	bool started = false;
	bool ended = false;
	bool open_steps[RUNNER_TESTS_MAX + 1] = {};
};

// What follows a line's sequence number and time stamp, or nullptr when the
// line is not of the writer's own form.
const char *line_rest(const char *line, long *seq, char stamp[OCP_STAMP_SIZE])
{
	int used = 0;
	if (sscanf(line, "{\"sequenceNumber\":%ld,\"timestamp\":\"%31[^\"]\",%n", seq, stamp, &used) < 2 ||
	    used == 0)
		return nullptr;
	return line + used;
}

// Takes one line of the writer's own form apart.
void scan_line(const char *line, struct stream_state *st)
{
	long seq;
	char stamp[OCP_STAMP_SIZE];
	const char *rest = line_rest(line, &seq, stamp);
	if (rest == nullptr)
		return;
	st->last_seq = seq;
	struct timeval tv;
	if (ocp_parse_stamp(stamp, &tv))
		st->last = tv;
	if (strncmp(rest, kRunEnd, sizeof kRunEnd - 1) == 0) {
		st->ended = true;
		return;
	}
	if (strncmp(rest, kRunStart, sizeof kRunStart - 1) == 0) {
		st->started = true;
		return;
	}
	int id = 0;
	int at = 0;
	if (sscanf(rest, "\"testStepArtifact\":{\"testStepId\":\"%d\",%n", &id, &at) < 1 || at == 0 ||
	    id < 1 || id > RUNNER_TESTS_MAX)
		return;
	if (strncmp(rest + at, "\"testStepStart\"", 15) == 0)
		st->open_steps[id] = true;
	else if (strncmp(rest + at, "\"testStepEnd\"", 13) == 0)
		st->open_steps[id] = false;
}

// Reads every whole line of fd; complete_end: where the last whole line ends.
void scan_file(int fd, struct stream_state *state, off_t *complete_end)
{
	static char line[OCP_LINE_MAX + 1];
	size_t have = 0;
	off_t offset = 0;
	char chunk[8192];
	ssize_t got;
	bool too_long = false;
	*complete_end = 0;
	while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
		for (ssize_t k = 0; k < got; k++) {
			char c = chunk[k];
			if (c == '\n') {
				line[have] = '\0';
				if (!too_long)
					scan_line(line, state);
				have = 0;
				too_long = false;
				*complete_end = offset + k + 1;
			} else if (have < OCP_LINE_MAX) {
				line[have++] = c;
			} else {
				too_long = true;
			}
		}
		offset += got;
	}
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

enum stream_end_rc stream_end(int dirfd, const char *name, const struct stream_ending *e, char *err,
			      size_t errlen)
{
	struct stat st;
	int fd = open_own(dirfd, name, O_RDWR | O_APPEND, &st);
	if (fd == -1) {
		snprintf(err, errlen, "open results/%s: %s", name, strerror(errno));
		return errno == EPERM ? STREAM_NOT_OURS : STREAM_NOT_WRITTEN;
	}
	struct stream_state state;
	off_t complete_end;
	scan_file(fd, &state, &complete_end);
	if (state.ended) {
		close(fd);
		return STREAM_HAD_END;
	}
	if (!state.started) {
		snprintf(err, errlen, "results/%s: no run starts in it", name);
		close(fd);
		return STREAM_NOT_OURS;
	}
	if (complete_end < st.st_size && ftruncate(fd, complete_end) == -1) {
		snprintf(err, errlen, "results/%s: unfinished last line not cut: ftruncate: %s", name,
			 strerror(errno));
		close(fd);
		return STREAM_NOT_WRITTEN;
	}
	ocp_adopt(&side, fd, name, state.last_seq, &state.last);
	// Each line on its own: a line that fails is made again by the next
	// try, from what the file then holds.
	struct json_text j;
	for (int id = 1; id <= RUNNER_TESTS_MAX; id++) {
		if (!state.open_steps[id])
			continue;
		json_init(&j, body, sizeof body);
		stream_step_error(&j, id, e->step_symptom, e->step_message);
		if (ocp_write(&side, j.buf, err, errlen) == -1)
			goto failed;
		json_init(&j, body, sizeof body);
		stream_step_end(&j, id, "ERROR");
		if (ocp_write(&side, j.buf, err, errlen) == -1)
			goto failed;
	}
	json_init(&j, body, sizeof body);
	stream_run_error(&j, e->run_symptom, e->run_message);
	if (ocp_write(&side, j.buf, err, errlen) == -1)
		goto failed;
	json_init(&j, body, sizeof body);
	stream_run_end(&j, "ERROR", e->result);
	if (ocp_write(&side, j.buf, err, errlen) == -1)
		goto failed;
	ocp_close(&side);
	return STREAM_ENDED;
failed:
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
