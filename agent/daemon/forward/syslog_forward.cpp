#include "syslog_forward.h"

#include <errno.h>
#include <stddef.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "forward_buffer.h"
#include "report_reader.h"
#include "results/report_parse.h"
#include "syslog_message.h"
#include "syslog_socket.h"

using namespace forward;

namespace {

// A full socket is waited on this long before it counts as an outage.
constexpr long kFullWaitMs = 1000;
// An outage is retried this often.
constexpr long kOutageRetryMs = 200;
// A thread that has emptied the ring looks at it again this often; after
// this many looks that find nothing it sleeps until the next message.
constexpr long kLookMs = 10;
constexpr unsigned kLooksBeforeSleep = 100;
// Messages sent between two looks at the ring, and in one call.
constexpr unsigned kBatch = 256;
constexpr unsigned kSendBatch = 32;
// Drops while the buffer overflows are logged at most this often.
constexpr long kDropLineMs = 1000;
// On stop, sending goes on at most this long.
constexpr long kStopDrainMs = 3000;

char host[SYSLOG_HOST_MAX + 1];
char enterprise[64];
struct syslog_origin origin;
pid_t agent_pid;

pthread_t thread;

// Waits ms (less when told to stop). Called with the lock held.
void pause_locked(long ms)
{
	struct timespec until = deadline_in(ms);
	while (!stopping && pthread_cond_timedwait(&wake, &lock, &until) == 0)
		;
}

size_t format(const slot *s, char *msg, size_t size)
{
	if (s->type == kOutput)
		return syslog_format_output(msg, size, &origin, &s->when, s->step, s->step_pid, s->run_id, s->text,
					    s->text_len);
	if (s->type == 0)
		return syslog_format_agent(msg, size, &origin, &s->when, agent_pid, s->run_id, s->text,
					   s->text_len);
	struct parsed_report report;
	report_parse(s->type, s->text, s->text_len, &report);
	struct report_fields fields;
	report_fields_of(&report, &fields);
	// The step's program made the report when the report names it (or
	// names nobody, being a short form).
	bool from_step = s->step[0] != '\0' && (!fields.parsed || strcmp(fields.test, s->step) == 0);
	struct syslog_report r = {&report, &fields, from_step ? s->step : "", from_step ? s->step_pid : 0,
				  s->run_id};
	return syslog_format_report(msg, size, &origin, &s->when, &r);
}

// Puts the waiting note into the ring when it has room. Called with the
// lock held, by the thread.
void put_note_locked()
{
	if (note_len == 0 || count == capacity)
		return;
	slot *s = &ring[(head + count) % capacity];
	clock_gettime(CLOCK_REALTIME, &s->when);
	s->type = 0;
	memcpy(s->run_id, context.run_id, sizeof s->run_id);
	s->text_len = note_len < sizeof s->text ? note_len : sizeof s->text;
	memcpy(s->text, note, s->text_len);
	count++;
	note_len = 0;
	note_dropped = 0;
}

// Logs the line text, which says that lost messages were dropped, and
// keeps it to tell syslog. Called with the lock held; logs without it.
void log_drops_locked(const char *text, unsigned long lost)
{
	pthread_mutex_unlock(&lock);
	agent_log("%s", text);
	pthread_mutex_lock(&lock);
	note_dropped += lost;
	if (note_len == 0)
		note_len = (size_t)snprintf(note, sizeof note, "%s", text);
	else
		note_len = (size_t)snprintf(note, sizeof note, "syslog forwarding to %s: %lu messages dropped",
					    socket_path, note_dropped);
	if (note_len >= sizeof note)
		note_len = sizeof note - 1;
	put_note_locked();
}

// Forwarding takes at most a small share of a processor: after each batch
// the thread rests kRestFactor times the processor time the batch took. It
// then never keeps the report reader from a processor for long, whatever
// the load; a flood fills the bounded buffer, and what does not fit is
// counted dropped, instead of slowing the drain that keeps the tests from
// waiting on a full queue. About 1 / (1 + kRestFactor) of one processor
// still sends thousands of messages a second, far above what tests report.
constexpr long kRestFactor = 31;
constexpr long kRestMaxUs = 100000;

long thread_cpu_us()
{
	struct timespec t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// Rests us microseconds, less when told to stop. Called with the lock held.
void rest_locked(long us)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += us / 1000000;
	until.tv_nsec += (us % 1000000) * 1000;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	while (!stopping && pthread_cond_timedwait(&wake, &lock, &until) == 0)
		;
}

// The line that says forwarding was interrupted is made while syslog cannot
// be reached: kept, with the time and the run of the interruption, and sent
// first when a send works again (before what the buffer held, and before the
// line that says forwarding resumed). Not in the ring: it takes no room of
// the messages held. The thread's alone.
slot outage_line;
bool outage_line_waits;

// Keeps the interruption line text. Called with the lock held.
void keep_outage_line_locked(const char *text)
{
	clock_gettime(CLOCK_REALTIME, &outage_line.when);
	outage_line.type = 0;
	memcpy(outage_line.run_id, context.run_id, sizeof outage_line.run_id);
	size_t len = strlen(text);
	outage_line.text_len = len < sizeof outage_line.text ? len : sizeof outage_line.text;
	memcpy(outage_line.text, text, outage_line.text_len);
	outage_line_waits = true;
}

// Sends the kept interruption line, if one waits, as the first message
// after an outage: 0 when it went (or none waits), else the errno of the
// send, as send_batch gives it.
int send_outage_line(char *msg, size_t size, struct iovec *iov, struct mmsghdr *hdr)
{
	if (!outage_line_waits)
		return 0;
	iov->iov_base = msg;
	iov->iov_len = format(&outage_line, msg, size);
	memset(hdr, 0, sizeof *hdr);
	hdr->msg_hdr.msg_iov = iov;
	hdr->msg_hdr.msg_iovlen = 1;
	unsigned went = 0;
	int err = send_batch(hdr, 1, kFullWaitMs, &went);
	// One that the socket never takes is given up: it is in the log.
	if (went == 1 || err == EMSGSIZE) {
		outage_line_waits = false;
		return 0;
	}
	return err;
}

void *forward_loop(void *)
{
	in_forwarder = true;

	static char msgs[kSendBatch][SYSLOG_MESSAGE_MAX];
	static struct iovec iov[kSendBatch];
	static struct mmsghdr hdrs[kSendBatch];
	bool outage = false;
	struct timespec stop_by = {0, 0};
	struct timespec next_drop_line = {0, 0};
	unsigned empty_looks = 0;

	pthread_mutex_lock(&lock);
	for (;;) {
		put_note_locked();
		// An empty ring is looked at again after a pause; reports wake
		// the thread only when the ring is half full (or it sleeps for
		// good), so that the report reader rarely pays for a wake-up
		// and the thread sends in few, large batches.
		if (count == 0 && !stopping) {
			struct timespec until = deadline_in(kLookMs);
			while (!stopping && count < wake_at && pthread_cond_timedwait(&wake, &lock, &until) == 0)
				;
			if (count == 0 && !stopping && ++empty_looks < kLooksBeforeSleep)
				continue;
		}
		// Still nothing after many looks: asleep until the next message.
		while (count == 0 && !stopping) {
			asleep = true;
			pthread_cond_wait(&wake, &lock);
		}
		asleep = false;
		empty_looks = 0;
		if (count == 0)
			break;
		if (stopping && stop_by.tv_sec == 0)
			stop_by = deadline_in(kStopDrainMs);
		if (stopping && (outage || past(&stop_by)))
			break;
		// Producers fill only free slots: the filled ones are the
		// thread's until it hands them back, a batch at a time.
		unsigned first = head, ready = count < kBatch ? count : kBatch, sent = 0;
		pthread_mutex_unlock(&lock);
		long cpu_before = thread_cpu_us();
		int err = send_outage_line(msgs[0], sizeof msgs[0], &iov[0], &hdrs[0]);
		size_t len = 0;
		while (sent < ready && err == 0) {
			unsigned n = ready - sent < kSendBatch ? ready - sent : kSendBatch, went;
			for (unsigned i = 0; i < n; i++) {
				iov[i].iov_base = msgs[i];
				iov[i].iov_len = format(&ring[(first + sent + i) % capacity], msgs[i], sizeof msgs[i]);
				memset(&hdrs[i], 0, sizeof hdrs[i]);
				hdrs[i].msg_hdr.msg_iov = &iov[i];
				hdrs[i].msg_hdr.msg_iovlen = 1;
			}
			err = send_batch(hdrs, n, kFullWaitMs, &went);
			if (err == EMSGSIZE)
				len = iov[went].iov_len;
			sent += went;
		}
		long rest_us = (thread_cpu_us() - cpu_before) * kRestFactor;
		pthread_mutex_lock(&lock);
		head = (head + sent) % capacity;
		count -= sent;
		// Drops from here on, while the thread rests, are told with the
		// next send's result: with the outage when that send fails.
		unsigned long dropped_by_send = dropped_total;
		if (sent > 0 && !stopping)
			rest_locked(rest_us < kRestMaxUs ? rest_us : kRestMaxUs);
		if (sent > 0 && outage) {
			// Messages dropped while the first failed send was still
			// to come belong to the outage too.
			outage = false;
			unsigned long lost = dropped_total - dropped_logged;
			dropped_logged = dropped_total;
			char text[sizeof note];
			snprintf(text, sizeof text, "syslog forwarding to %s resumed: %lu messages dropped during the outage",
				 socket_path, lost);
			log_drops_locked(text, lost);
		}
		if (err == EMSGSIZE) {
			// Never taken, however often it is sent: it goes.
			head = (head + 1) % capacity;
			count--;
			dropped_total++;
			char text[sizeof note];
			snprintf(text, sizeof text, "syslog message of %zu bytes refused by %s: dropped", len, socket_path);
			log_drops_locked(text, 1);
			continue;
		}
		if (err != 0) {
			if (!outage) {
				outage = true;
				char text[512];
				snprintf(text, sizeof text,
					 "syslog forwarding to %s interrupted: %s: %s; reports stay in this log",
					 socket_path, failed_call, strerror(err));
				keep_outage_line_locked(text);
				pthread_mutex_unlock(&lock);
				agent_log("%s", text);
				pthread_mutex_lock(&lock);
			}
			pause_locked(kOutageRetryMs);
			continue;
		}
		if (dropped_by_send != dropped_logged && (count == 0 || past(&next_drop_line))) {
			// At most one line a second while the buffer keeps overflowing.
			next_drop_line = deadline_in(kDropLineMs);
			unsigned long lost = dropped_by_send - dropped_logged;
			dropped_logged = dropped_by_send;
			char text[sizeof note];
			snprintf(text, sizeof text, "syslog forwarding to %s: %lu messages dropped, the buffer of %u was full",
				 socket_path, lost, capacity);
			log_drops_locked(text, lost);
		}
	}
	unsigned long left = count;
	dropped_total += left;
	count = 0;
	pthread_mutex_unlock(&lock);
	if (left > 0)
		agent_log("syslog forwarding to %s stopped with %lu messages not sent", socket_path, left);
	return nullptr;
}

}  // namespace

int forward_start(const struct forward_settings *s, char *err, size_t errlen)
{
	if (snprintf(socket_path, sizeof socket_path, "%s", s->socket_path) >= (int)sizeof socket_path) {
		snprintf(err, errlen, "syslog socket path too long: %s", s->socket_path);
		return -1;
	}
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, socket_path, strlen(socket_path) + 1);
	addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(socket_path) + 1);
	snprintf(enterprise, sizeof enterprise, "%s", s->enterprise);
	if (gethostname(host, sizeof host) == -1)
		snprintf(host, sizeof host, "-");
	host[sizeof host - 1] = '\0';
	for (char *p = host; *p != '\0'; p++)
		if (*p <= ' ' || *p >= 0x7f)
			*p = '_';
	origin.facility = s->facility;
	origin.enterprise = enterprise;
	origin.host = host;
	agent_pid = getpid();

	ring = (slot *)calloc(s->buffer, sizeof *ring);
	if (ring == nullptr) {
		snprintf(err, errlen, "calloc (syslog buffer of %u messages): %s", s->buffer, strerror(errno));
		return -1;
	}
	capacity = s->buffer;
	wake_at = capacity / 2 > 0 ? capacity / 2 : 1;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	int rc = pthread_cond_init(&wake, &attr);
	pthread_condattr_destroy(&attr);
	if (rc != 0) {
		snprintf(err, errlen, "pthread_cond_init: %s", strerror(rc));
		return -1;
	}
	pthread_mutex_lock(&lock);
	// The lines logged before go first, as they were logged; those that
	// the buffer cannot hold count as dropped, told once the thread sends.
	for (unsigned i = 0; i < early_count; i++) {
		if (count == capacity) {
			dropped_total++;
			continue;
		}
		ring[(head + count) % capacity] = early[i];
		count++;
	}
	dropped_total += early_dropped;
	early_count = 0;
	early_dropped = 0;
	early_over = true;
	running = true;
	pthread_mutex_unlock(&lock);
	rc = pthread_create(&thread, nullptr, forward_loop, nullptr);
	if (rc != 0) {
		pthread_mutex_lock(&lock);
		running = false;
		pthread_mutex_unlock(&lock);
		snprintf(err, errlen, "pthread_create (syslog forwarding): %s", strerror(rc));
		return -1;
	}
	agent_log("reports are forwarded to syslog at %s (buffer of %u messages)", socket_path, capacity);
	return 0;
}

void forward_stop(void)
{
	pthread_mutex_lock(&lock);
	bool was_running = running;
	stopping = true;
	pthread_cond_signal(&wake);
	pthread_mutex_unlock(&lock);
	if (!was_running)
		return;
	int rc = pthread_join(thread, nullptr);
	if (rc != 0)
		agent_log("pthread_join (syslog forwarding): %s", strerror(rc));
	pthread_mutex_lock(&lock);
	running = false;
	pthread_mutex_unlock(&lock);
	if (sock != -1)
		close(sock);
	sock = -1;
}
