#include "late_step_end.h"

#include <stdio.h>

#include "json_text.h"
#include "stream_end.h"

namespace {

// A step's error or end line, without the sequence number and time stamp:
// fixed words and the step's number.
constexpr size_t kBodyMax = 1024;

// Writes one line of the end stamped with the moment the step ended; the
// line is not counted as lost when it fails.
bool write_line(struct ocp_stream *s, const struct json_text *j, const struct timeval *at, char *err, size_t errlen)
{
	if (j->full) {
		snprintf(err, errlen, "results line of step end longer than %zu bytes", kBodyMax);
		return false;
	}
	unsigned long lost = s->lost;
	if (ocp_write_at(s, j->buf, at, err, errlen) == 0)
		return true;
	s->lost = lost;
	return false;
}

}  // namespace

void late_step_end_clear(struct late_step_end *e)
{
	e->step = -1;
	e->error_written = false;
	timerclear(&e->ended);
}

void late_step_end_owe(struct late_step_end *e, int step, const struct timeval *ended)
{
	e->step = step;
	e->error_written = false;
	e->ended = *ended;
}

bool late_step_end_owed(const struct late_step_end *e)
{
	return e->step >= 0;
}

int late_step_end_write(struct late_step_end *e, struct ocp_stream *s, const char *symptom, const char *message,
			char *err, size_t errlen)
{
	if (e->step < 0)
		return 0;
	char body[kBodyMax];
	struct json_text j;
	if (!e->error_written) {
		json_init(&j, body, sizeof body);
		stream_step_error(&j, e->step + 1, symptom, message);
		if (!write_line(s, &j, &e->ended, err, errlen))
			return -1;
		e->error_written = true;
	}
	json_init(&j, body, sizeof body);
	stream_step_end(&j, e->step + 1, "ERROR");
	if (!write_line(s, &j, &e->ended, err, errlen))
		return -1;
	late_step_end_clear(e);
	return 0;
}
