#include "syslog_forward.h"

#include <errno.h>
#include <stddef.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "agent_log.h"
#include "report_reader.h"
#include "results/report_parse.h"
#include "syslog_message.h"

namespace {

// What the drain path hands over: copies, taken apart by the thread.
struct slot {
	struct timespec when;
	int type;			// 0: an agent line; kOutput: a test's output
	pid_t step_pid;
	char run_id[RUN_ID_SIZE];
	char step[REPORT_NAME_MAX + 1];
	char text[2048];		// a longer agent line is cut in its message
	size_t text_len;
};
static_assert(sizeof(((slot *)nullptr)->text) >= REPORT_TEXT_MAX, "a report fits a slot");

// The slot type of a line that a test printed (report types are 1 and up).
constexpr int kOutput = -1;

// A full socket is waited on this long before it counts as an outage.
constexpr long kFullWaitMs = 1000;
constexpr long kFullRetryMs = 1;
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

char socket_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
struct sockaddr_un addr;
socklen_t addr_len;
int sock = -1;		// connected to the daemon's socket; the thread's alone
const char *failed_call = "";	// what send_once tried last
char host[SYSLOG_HOST_MAX + 1];
char enterprise[64];
struct syslog_origin origin;
pid_t agent_pid;

thread_local bool in_forwarder;

// The reports of one drain, gathered by the report reader (its alone) and put
// into the ring together: one lock and at most one wake-up per drain.
struct staged {
	int type;
	size_t len;
	char text[REPORT_TEXT_MAX];
};
constexpr unsigned kStageMax = 64;
staged stage[kStageMax];
unsigned staged_count;

// Guards the ring and the counters; `wake` tells the thread of new messages
// and of the stop.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;
slot *ring;
unsigned capacity;
unsigned head, count;
bool running;
bool stopping;
bool asleep;		// the thread waits for the next message, untimed
unsigned wake_at;	// messages that wake a thread that waits, timed
unsigned long dropped_total;
unsigned long dropped_logged;	// of dropped_total, already written to the log
pthread_t thread;
// The forwarder's own lines of dropped messages, told to syslog too: they
// are not put while the thread logs them (that would be the thread calling
// into itself), but into the ring afterwards, once it has room. One note at
// most waits; a later count while it waits is added to it.
char note[256];
size_t note_len;
unsigned long note_dropped;
// What the kernel said last: the run and the step that goes.
struct {
	char run_id[RUN_ID_SIZE];
	char step[REPORT_NAME_MAX + 1];
	pid_t step_pid;
} context;

struct timespec deadline_in(long ms)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	t.tv_sec += ms / 1000;
	t.tv_nsec += (ms % 1000) * 1000000L;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

bool past(const struct timespec *t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec);
}

// Waits ms (less when told to stop). Called with the lock held.
void pause_locked(long ms)
{
	struct timespec until = deadline_in(ms);
	while (!stopping && pthread_cond_timedwait(&wake, &lock, &until) == 0)
		;
}

// The socket connected to the daemon's, made anew after it failed (the
// daemon may have made its socket again). 0, or the errno of the failure.
int connect_socket()
{
	if (sock != -1)
		return 0;
	failed_call = "socket";
	sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock == -1)
		return errno;
	failed_call = "connect";
	if (connect(sock, (struct sockaddr *)&addr, addr_len) == -1) {
		int err = errno;
		close(sock);
		sock = -1;
		return err;
	}
	return 0;
}

// Sends the n messages of msgs in as few calls as the socket allows, waiting
// at most wait_ms while the daemon's socket is full. *sent says how many
// went; 0 all sent; EAGAIN still full; EMSGSIZE the next one is never taken;
// any other errno: the socket cannot take them.
int send_batch(struct mmsghdr *msgs, unsigned n, long wait_ms, unsigned *sent)
{
	*sent = 0;
	int err = connect_socket();
	if (err != 0)
		return err;
	struct timespec until = deadline_in(wait_ms);
	failed_call = "sendmmsg";
	while (*sent < n) {
		int done = sendmmsg(sock, msgs + *sent, n - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (done > 0) {
			*sent += (unsigned)done;
			continue;
		}
		if (done == -1 && errno == EINTR)
			continue;
		if (done == -1 && errno == EMSGSIZE)
			return EMSGSIZE;
		if (done == -1 && errno != EWOULDBLOCK && errno != ENOBUFS) {
			err = errno;
			close(sock);
			sock = -1;
			return err;
		}
		// Connected, the socket tells when the daemon's has room.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long left = (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
		if (left <= 0)
			return EAGAIN;
		struct pollfd pfd = {sock, POLLOUT, 0};
		if (poll(&pfd, 1, (int)(left < kFullRetryMs ? kFullRetryMs : left)) == -1 && errno != EINTR) {
			failed_call = "poll";
			return errno;
		}
	}
	return 0;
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
		int err = 0;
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
				pthread_mutex_unlock(&lock);
				agent_log("syslog forwarding to %s interrupted: %s: %s; reports stay in this log",
					  socket_path, failed_call, strerror(err));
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

// Takes a free slot, or counts a drop; returns with the lock held when a
// slot is given.
slot *take_slot()
{
	pthread_mutex_lock(&lock);
	if (!running || stopping) {
		pthread_mutex_unlock(&lock);
		return nullptr;
	}
	if (count == capacity) {
		dropped_total++;
		pthread_mutex_unlock(&lock);
		return nullptr;
	}
	return &ring[(head + count) % capacity];
}

// Wakes the thread when it sleeps for good, or when the ring has become half
// full (count was before). Called with the lock held.
void wake_if_due(unsigned before)
{
	if (count > before && (asleep || (before < wake_at && count >= wake_at))) {
		asleep = false;
		pthread_cond_signal(&wake);
	}
}

void put_slot()
{
	wake_if_due(count++);
	pthread_mutex_unlock(&lock);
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

void forward_run(const char *run_id)
{
	pthread_mutex_lock(&lock);
	snprintf(context.run_id, sizeof context.run_id, "%s", run_id);
	context.step[0] = '\0';
	context.step_pid = 0;
	pthread_mutex_unlock(&lock);
}

void forward_step(const char *test, pid_t pid)
{
	pthread_mutex_lock(&lock);
	snprintf(context.step, sizeof context.step, "%s", test);
	context.step_pid = test[0] != '\0' ? pid : 0;
	pthread_mutex_unlock(&lock);
}

void forward_report(int type, const char *line, size_t len)
{
	if (staged_count == kStageMax)
		forward_flush();
	staged *st = &stage[staged_count++];
	st->type = type;
	st->len = len < sizeof st->text ? len : sizeof st->text;
	memcpy(st->text, line, st->len);
}

void forward_flush(void)
{
	if (staged_count == 0)
		return;
	// One time for the drain's reports: they were read within moments.
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	pthread_mutex_lock(&lock);
	unsigned before = count;
	for (unsigned i = 0; i < staged_count && running && !stopping; i++) {
		if (count == capacity) {
			dropped_total++;
			continue;
		}
		const staged *st = &stage[i];
		slot *s = &ring[(head + count) % capacity];
		s->when = now;
		s->type = st->type;
		s->step_pid = context.step_pid;
		memcpy(s->run_id, context.run_id, sizeof s->run_id);
		memcpy(s->step, context.step, sizeof s->step);
		s->text_len = st->len;
		memcpy(s->text, st->text, st->len);
		count++;
	}
	staged_count = 0;
	wake_if_due(before);
	pthread_mutex_unlock(&lock);
}

void forward_agent_line(const char *text, size_t len)
{
	if (in_forwarder)
		return;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	slot *s = take_slot();
	if (s == nullptr)
		return;
	s->when = now;
	s->type = 0;
	memcpy(s->run_id, context.run_id, sizeof s->run_id);
	s->text_len = len < sizeof s->text ? len : sizeof s->text;
	memcpy(s->text, text, s->text_len);
	put_slot();
}

void forward_test_output(const char *lines, size_t len)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	pthread_mutex_lock(&lock);
	unsigned before = count;
	for (const char *line = lines, *end = lines + len; line < end && running && !stopping;) {
		const char *nl = (const char *)memchr(line, '\n', (size_t)(end - line));
		size_t n = nl != nullptr ? (size_t)(nl - line) : (size_t)(end - line);
		const char *next = nl != nullptr ? nl + 1 : end;
		if (count == capacity) {
			dropped_total++;
			line = next;
			continue;
		}
		slot *s = &ring[(head + count) % capacity];
		s->when = now;
		s->type = kOutput;
		s->step_pid = context.step_pid;
		memcpy(s->run_id, context.run_id, sizeof s->run_id);
		memcpy(s->step, context.step, sizeof s->step);
		// A logged piece of output is at most a few times the longest
		// line; a longer one is cut in its message.
		s->text_len = n < sizeof s->text ? n : sizeof s->text;
		memcpy(s->text, line, s->text_len);
		count++;
		line = next;
	}
	wake_if_due(before);
	pthread_mutex_unlock(&lock);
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

unsigned long forward_dropped(void)
{
	pthread_mutex_lock(&lock);
	unsigned long n = dropped_total;
	pthread_mutex_unlock(&lock);
	return n;
}
