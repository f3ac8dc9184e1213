/*
 * Request numbers: what ties a kernel reply to the request it answers. A
 * request carries its number in the bytes after its command's terminating
 * zero (bytes that the queue format leaves meaningless); the agent copies
 * them after its reply's zero. The number is a short text, zero-terminated:
 * "#PID:SEQ:TIME" with the sender's pid, a counter of its own requests (which
 * begins at a random value in each process) and the time it was sent (seconds
 * since the epoch, so that the agent can tell an abandoned reply from one a
 * client still waits for).
 */
#ifndef KIV_REQUEST_ID_H
#define KIV_REQUEST_ID_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a request number and its terminating zero. */
enum { KIV_REQUEST_ID_SIZE = 40 };

struct kiv_request_id {
	pid_t pid;
	unsigned long seq;	/* 1 to 4294967295 */
	long long sent;		/* seconds since the epoch */
};

/* Writes id's text and its zero into buf; the length with the zero, or 0 when
 * it does not fit. */
size_t kiv_request_id_format(const struct kiv_request_id *id, char *buf, size_t size);

/*
 * Reads a request number at bytes (the bytes after a text's terminating zero,
 * len of them). The length of the number with its zero when they begin with a
 * well-formed one (filled into *id when id is not NULL), 0 when they do not.
 */
size_t kiv_request_id_parse(const char *bytes, size_t len, struct kiv_request_id *id);

#ifdef __cplusplus
}
#endif

#endif
