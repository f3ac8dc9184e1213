/*
 * The one writer of a run's results stream, RESULTS/RUNID.jsonl: OCP Test and
 * Validation Output 2.0 as JSON lines. Each line gets the next sequence number
 * and a UTC time stamp never earlier than the previous line's. A line goes out
 * in one write(2) before ocp_write returns (no fsync); the lines of a burst of
 * reports may be gathered with ocp_append and go out together in one write(2)
 * at ocp_flush, which the reader calls before it waits for the next report;
 * lines gathered together share the first one's time stamp.
 * Not thread-safe: the caller serialises.
 */
#ifndef DIAGMOND_OCP_STREAM_H
#define DIAGMOND_OCP_STREAM_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/time.h>

#include "json_text.h"

enum {
	OCP_LINE_MAX = 16384,		/* bytes of one line, its newline included */
	OCP_STAMP_SIZE = 32,		/* "2026-12-23T21:07:05.123456Z" and a zero */
	OCP_PENDING_MAX = 65536		/* bytes of gathered lines at most */
};

struct ocp_stream {
	int fd;				/* -1 when closed */
	long next_seq;
	struct timeval last;		/* time stamp of the last line */
	char name[NAME_MAX + 1];	/* the file's name in its folder, whole */
	struct timeval begun;		/* time stamp of the line ocp_append_begin began */
	size_t pending_len;		/* gathered bytes not yet written */
	char pending[OCP_PENDING_MAX];
	struct timeval stamped;		/* the time stamp_text shows */
	char stamp_text[OCP_STAMP_SIZE];
	unsigned long lost;		/* lines that failed writes lost; the caller may clear it */
	bool held_time;			/* every line takes last's time stamp, not the clock's */
};

/* Creates NAME in the folder dirfd (O_EXCL, O_NOFOLLOW, mode 0644) and writes
 * the schemaVersion line. 0, or -1 with the reason in err (and no file). */
int ocp_create(struct ocp_stream *s, int dirfd, const char *name, char *err, size_t errlen);

/* Takes over an open descriptor of an existing stream (appending), whose
 * last line had sequence number last_seq (from -1, no line, to far below
 * LONG_MAX: the caller has checked it) and time stamp last. With
 * held_time (and a last that is set) the lines written take that time stamp:
 * a writer that comes after the stream's own does not know when it ended. */
void ocp_adopt(struct ocp_stream *s, int fd, const char *name, long last_seq, const struct timeval *last,
	       bool held_time);

/* Writes the gathered lines, then one line: the sequence number and time
 * stamp, then body, which is the rest of the object's members
 * ("testRunArtifact":{...}). 0, or -1 (lines are lost, and err says why).
 * A write that stops part-way is cut back to the end of its last whole line:
 * the file holds whole lines only; the lines lost are counted in lost, and
 * the numbering goes on from the last line in the file, without a gap. */
int ocp_write(struct ocp_stream *s, const char *body, char *err, size_t errlen);

/* As ocp_write, for a line written after the moment it stands for: it takes
 * the time stamp at (or the last line's, when that is later, so that time
 * stamps never go back); at nullptr: as ocp_write. */
int ocp_write_at(struct ocp_stream *s, const char *body, const struct timeval *at, char *err, size_t errlen);

/* Gathers one line as ocp_write makes it, to go out at the next ocp_flush or
 * ocp_write (at once when the gathered lines fill OCP_PENDING_MAX). */
int ocp_append(struct ocp_stream *s, const char *body, char *err, size_t errlen);

/* The same line made in place: ocp_append_begin starts it in the gathered
 * lines (sequence number, time stamp) and points j at it, the caller adds
 * the body's members with the json_* calls, and ocp_append_end ends it and
 * keeps it (a line that did not fit is dropped). 0, or -1 with err; begin
 * returns 1 when it has begun the line but the gathered lines it wrote first
 * to make room are lost (err says why). */
int ocp_append_begin(struct ocp_stream *s, struct json_text *j, char *err, size_t errlen);
int ocp_append_end(struct ocp_stream *s, struct json_text *j, char *err, size_t errlen);

/* Writes the gathered lines in one write(2). 0, or -1 (they are lost). */
int ocp_flush(struct ocp_stream *s, char *err, size_t errlen);

/* Writes what is gathered (a failure is lost) and closes. */
void ocp_close(struct ocp_stream *s);

/* RFC 3339 UTC with microseconds. */
void ocp_stamp(const struct timeval *tv, char *buf, size_t size);

/* Reads an RFC 3339 UTC stamp as ocp_stamp writes it; false when it is not. */
bool ocp_parse_stamp(const char *text, struct timeval *tv);

#endif
