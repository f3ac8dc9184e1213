#include "test_output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "agent_log.h"
#include "log_escape.h"
#include "report_views.h"

namespace {

// What one read can bring, with the line held from before, as it is logged:
// a byte of text takes at most four bytes ("\xHH"), a line break five (the
// next line's mark and itself), and each of the few pieces a line is cut into
// a mark and a line break. Only the run thread reads test output, so the
// buffers are static.
constexpr size_t kReadMax = TEST_OUTPUT_LINE_MAX;
constexpr size_t kLoggedMax = (TEST_OUTPUT_LINE_MAX + kReadMax) * 5 + 64;

// The line in o->buf, after its mark and escaped, into out; the length.
size_t format_line(struct test_output *o, char *out, size_t outlen)
{
	static_assert(sizeof TEST_OUTPUT_MARK == sizeof LOG_CONTINUATION, "marks of one width");
	size_t used = sizeof TEST_OUTPUT_MARK - 1;
	memcpy(out, o->continued ? LOG_CONTINUATION : TEST_OUTPUT_MARK, used);
	used += log_escape(o->buf, o->have, out + used, outlen - used - 1);
	out[used++] = '\n';
	o->have = 0;
	return used;
}

// Takes n bytes of output into lines; the lines complete (or cut at the
// limit) go into out. The length written to out.
size_t take_bytes(struct test_output *o, const char *data, size_t n, char *out, size_t outlen)
{
	size_t used = 0;
	while (n > 0) {
		const char *nl = (const char *)memchr(data, '\n', n);
		size_t part = nl != nullptr ? (size_t)(nl - data) : n;
		size_t room = sizeof o->buf - o->have;
		bool cut = part >= room;
		if (cut)
			part = room;
		memcpy(o->buf + o->have, data, part);
		o->have += part;
		data += part;
		n -= part;
		if (nl != nullptr && !cut) {
			data++;
			n--;
			used += format_line(o, out + used, outlen - used);
			o->continued = false;
		} else if (cut) {
			used += format_line(o, out + used, outlen - used);
			o->continued = true;
		}
	}
	return used;
}

// Reads once: 1 more may come, 0 at the end, -1 nothing there now.
int read_once(struct test_output *o)
{
	char data[kReadMax];
	ssize_t got;
	do
		got = read(o->fd, data, sizeof data);
	while (got == -1 && errno == EINTR);
	if (got == -1 && errno == EAGAIN)
		return -1;
	if (got <= 0)
		return 0;
	static char logged[kLoggedMax];
	size_t len = take_bytes(o, data, (size_t)got, logged, sizeof logged);
	if (len > 0) {
		agent_log_write(logged, len);
		views_test_output(logged, len);
	}
	return 1;
}

}  // namespace

int test_output_open(struct test_output *o, int *write_fd)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return -1;
	if (fcntl(fds[0], F_SETFL, O_NONBLOCK) == -1) {
		int err = errno;
		close(fds[0]);
		close(fds[1]);
		errno = err;
		return -1;
	}
	o->fd = fds[0];
	o->continued = false;
	o->have = 0;
	*write_fd = fds[1];
	return 0;
}

int test_output_take(void *arg)
{
	struct test_output *o = (struct test_output *)arg;
	// A bounded number of reads, so that a test that writes without a
	// pause does not keep its watcher from its time limit.
	for (int i = 0; i < 16; i++) {
		int r = read_once(o);
		if (r == 0)
			return 0;
		if (r == -1)
			return 1;
	}
	return 1;
}

void test_output_close(struct test_output *o)
{
	if (o->fd == -1)
		return;
	// What the ended test left in the pipe; a process that outlived it
	// and keeps writing gets the pipe's end only after a bounded drain.
	for (int i = 0; i < 64 && read_once(o) == 1; i++) {
	}
	if (o->have > 0) {
		static char logged[TEST_OUTPUT_LINE_MAX * 4 + sizeof TEST_OUTPUT_MARK + 2];
		size_t len = format_line(o, logged, sizeof logged);
		agent_log_write(logged, len);
		views_test_output(logged, len);
	}
	close(o->fd);
	o->fd = -1;
}
