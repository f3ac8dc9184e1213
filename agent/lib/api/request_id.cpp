/*
 * Writes and reads the text form of a request number. Reading walks one cursor through three runs
 * of digits, each ending at its own stop character, and fills the result only after every field
 * has passed.
 */
#include "request_id.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr unsigned long kSeqMax = 4294967295UL;

// A run of decimal digits at *p (at most max_digits of them) ending at stop.
bool read_number(const char **p, const char *end, char stop, int max_digits, unsigned long long *value)
{
	unsigned long long v = 0;
	int digits = 0;
	const char *q = *p;
	while (q < end && *q >= '0' && *q <= '9') {
		// The limit of 10 or 12 digits keeps v far from overflowing.
		if (++digits > max_digits)
			return false;
		v = v * 10 + (unsigned long long)(*q - '0');
		q++;
	}
	// The cursor moves past the stop character only on success, so the next call starts at the
	// next field.
	if (digits == 0 || q >= end || *q != stop)
		return false;
	*value = v;
	*p = q + 1;
	return true;
}

}  // namespace

extern "C" size_t kiv_request_id_format(const struct kiv_request_id *id, char *buf, size_t size)
{
	// Pid 4242, seq 7 and time 1700000000 give 18 characters, so 19 is returned.
	int n = snprintf(buf, size, "#%ld:%lu:%lld", (long)id->pid, id->seq, id->sent);
	if (n < 0 || (size_t)n >= size || (size_t)n + 1 > KIV_REQUEST_ID_SIZE)
		return 0;
	return (size_t)n + 1;
}

extern "C" size_t kiv_request_id_parse(const char *bytes, size_t len, struct kiv_request_id *id)
{
	if (len > KIV_REQUEST_ID_SIZE)
		len = KIV_REQUEST_ID_SIZE;
	if (len < 2 || bytes[0] != '#')
		return 0;
	const char *p = bytes + 1;
	const char *end = bytes + len;
	unsigned long long pid, seq, sent;
	if (!read_number(&p, end, ':', 10, &pid) || !read_number(&p, end, ':', 10, &seq) ||
	    !read_number(&p, end, '\0', 12, &sent))
		return 0;
	if (pid == 0 || pid > INT_MAX || seq == 0 || seq > kSeqMax)
		return 0;
	if (id != nullptr) {
		id->pid = (pid_t)pid;
		id->seq = (unsigned long)seq;
		id->sent = (long long)sent;
	}
	return (size_t)(p - bytes);
}
