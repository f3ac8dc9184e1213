/*
 * Gathers the ids of removed streams in a fixed array and turns them into one log line of bounded
 * length. removed_runs_clear has to run before the first add. The count goes on rising once the
 * array is full, and the line gives the difference at its end.
 */
#include "removed_runs.h"

#include <stdio.h>
#include <string.h>

#include "log_escape.h"

namespace {

const char kSuffix[] = ".jsonl";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;
// Room kept at the end of the line for " (and 4294967295 more)".
constexpr size_t kMoreRoom = 32;

}  // namespace

void removed_runs_clear(struct removed_runs *r)
{
	r->count = 0;
	r->named = 0;
}

void removed_runs_add(struct removed_runs *r, const char *stream_name)
{
	r->count++;
	if (r->named == RESULTS_NAMED_MAX)
		return;
	// "run7.jsonl" is kept as "run7"; a name without the suffix keeps its ending.
	size_t len = strlen(stream_name);
	if (len >= kSuffixLen && strcmp(stream_name + len - kSuffixLen, kSuffix) == 0)
		len -= kSuffixLen;
	if (len > NAME_MAX)
		len = NAME_MAX;
	memcpy(r->ids[r->named], stream_name, len);
	r->ids[r->named][len] = '\0';
	r->named++;
}

size_t removed_runs_line(const struct removed_runs *r, char *out, size_t outlen)
{
	out[0] = '\0';
	if (r->count == 0 || outlen < RESULTS_NAMED_LINE_MAX)
		return 0;
	// 4096 - 32 = 4064 bytes for the prefix and ids, even when outlen is larger.
	size_t limit = RESULTS_NAMED_LINE_MAX - kMoreRoom;
	size_t len = (size_t)snprintf(out, outlen, "removed: ");
	unsigned shown = 0;
	// An id escaped takes at most four bytes a byte.
	char escaped[NAME_MAX * 4 + 1];
	for (unsigned i = 0; i < r->named; i++) {
		size_t n = line_escape(r->ids[i], strlen(r->ids[i]), escaped, sizeof escaped);
		size_t sep = shown == 0 ? 0 : 2;
		if (len + sep + n >= limit)
			break;
		if (sep != 0) {
			memcpy(out + len, ", ", sep);
			len += sep;
		}
		memcpy(out + len, escaped, n);
		len += n;
		out[len] = '\0';
		shown++;
	}
	// With 25 removed and 20 shown, the line ends in " (and 5 more)".
	if (shown < r->count)
		len += (size_t)snprintf(out + len, outlen - len, "%s(and %u more)", shown == 0 ? "" : " ",
					r->count - shown);
	return len;
}
