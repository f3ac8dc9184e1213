#include "report_reader.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#include "agent_log.h"
#include "log_batch.h"
#include "monotonic_cond.h"
#include "report_views.h"
#include "results/report_parse.h"
#include "results/run_results.h"

namespace {

struct report_rec {
	long mtype;
	char text[REPORT_RECEIVE_MAX];
};

// Draining on stop ends at the first empty receive, or after this many records
// when clients keep the queue full.
constexpr long kDrainMax = 100000;

// While reports keep coming (the last wait for one ended within the longest
// rest), the reader rests once the queue is empty and then looks again,
// rather than waiting in msgrcv: a sender then finds no reader to wake, and
// what came in meanwhile goes out in one write. An idle queue is waited on.
// A rest must end before a fast sender has filled the queue, or the sender
// waits for room and is woken once more. How long a rest really takes is the
// machine's (a timer's wake-up from an idle processor can add tens of
// microseconds), so the rest is halved when it left the queue more than half
// full and doubled, up to the longest, when it left it less than an eighth.
constexpr long kRestMaxNs = 50 * 1000;
constexpr long kRestMinNs = 5 * 1000;
// The rest's timer is this precise (the default slack would double it).
constexpr unsigned long kRestSlackNs = 5 * 1000;

// Read by reports_sync and reports_stop too; changed only by the reader.
std::atomic<int> queue{-1};
void (*report_hook)(const struct parsed_report *);
int (*heal_hook)(int);
pthread_t reader;
bool reader_started;

// Guards the fields below; cond signals a sync that was seen.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond;
bool stopping;		// set before the wake-up record is sent
bool reader_alive;
unsigned long sync_sent;
unsigned long sync_seen;

// Held from taking a sync's number until it is on the queue: syncs arrive in
// the order of their numbers. Never taken by the reader, which may go on
// while a sender waits for room.
pthread_mutex_t sync_send_lock = PTHREAD_MUTEX_INITIALIZER;

bool stop_requested()
{
	pthread_mutex_lock(&lock);
	bool stop = stopping;
	pthread_mutex_unlock(&lock);
	return stop;
}

// What the records read so far made goes out: the log lines in one write,
// then the results lines in one write, then the reports to the views.
void flush_drain()
{
	log_batch_flush();
	results_flush();
	views_flush();
}

// A sync record counts when it carries the number of one that was sent and
// is newer than the last seen (syncs arrive in the order of their numbers).
// Any other, seen already or never sent, is not one the reader awaits.
bool take_sync(const char *text, size_t len)
{
	char digits[32];
	if (len == 0 || len >= sizeof digits)
		return false;
	memcpy(digits, text, len);
	digits[len] = '\0';
	char *end;
	unsigned long seq = strtoul(digits, &end, 10);
	if (*end != '\0' || seq == 0)
		return false;
	pthread_mutex_lock(&lock);
	bool awaited = seq > sync_seen && seq <= sync_sent;
	if (awaited) {
		sync_seen = seq;
		pthread_cond_broadcast(&cond);
	}
	pthread_mutex_unlock(&lock);
	return awaited;
}

void handle_record(const report_rec *rec, size_t got)
{
	if (rec->mtype < 1 || rec->mtype > REPORT_TYPE_LAST) {
		flush_drain();
		agent_log("discarded report record: type %ld is not a report type, %zu bytes", rec->mtype,
			  got);
		return;
	}
	if (got > REPORT_TEXT_MAX) {
		flush_drain();
		agent_log("discarded report record: type %ld, longer than %d bytes", rec->mtype,
			  (int)REPORT_TEXT_MAX);
		return;
	}
	// The line ends at its first zero byte, if it has one.
	size_t len = strnlen(rec->text, got);
	if (len == 0) {
		flush_drain();
		agent_log("discarded report record: type %ld, no text", rec->mtype);
		return;
	}
	// The log line, the run's results and the kernel's count are views of one parse.
	struct parsed_report report;
	report_parse((int)rec->mtype, rec->text, len, &report);
	log_batch_add(report.line, len);
	results_report(&report);
	views_report(&report);
	if (report_hook != nullptr)
		report_hook(&report);
}

long monotonic_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000L + now.tv_nsec;
}

// The rest's length now; changed only by the reader.
long rest_ns = kRestMaxNs;

// Fits the next rest to how full the queue was when this one ended.
void fit_rest()
{
	struct msqid_ds ds;
	if (msgctl(queue, IPC_STAT, &ds) == -1 || ds.msg_qbytes == 0)
		return;
	if (ds.msg_cbytes > ds.msg_qbytes / 2)
		rest_ns = rest_ns / 2 < kRestMinNs ? kRestMinNs : rest_ns / 2;
	else if (ds.msg_cbytes < ds.msg_qbytes / 8 && rest_ns < kRestMaxNs)
		rest_ns = rest_ns * 2 > kRestMaxNs ? kRestMaxNs : rest_ns * 2;
}

// The queue is empty: the next record, or -1 with errno. flowing says
// whether reports kept coming, and is updated.
ssize_t next_record(report_rec *rec, bool *flowing)
{
	if (*flowing) {
		struct timespec rest = {0, rest_ns};
		nanosleep(&rest, nullptr);
		fit_rest();
		ssize_t got = msgrcv(queue, rec, sizeof rec->text, 0, MSG_NOERROR | IPC_NOWAIT);
		if (got != -1 || errno != ENOMSG)
			return got;
	}
	long since = monotonic_ns();
	ssize_t got = msgrcv(queue, rec, sizeof rec->text, 0, MSG_NOERROR);
	*flowing = got != -1 && monotonic_ns() - since < kRestMaxNs;
	return got;
}

// Records taken off the queue at once, before any of them is handled: a
// sender that waits for room is then woken about once for the lot rather
// than once for each record.
constexpr int kBatch = 32;

struct received {
	report_rec rec[kBatch];
	ssize_t got[kBatch];
};

// Handles one record; false when reading ends.
bool take_record(const report_rec *rec, ssize_t got, bool *draining, long *drained)
{
	if (rec->mtype == REPORT_WAKE_TYPE && !*draining && stop_requested()) {
		*draining = true;
		return true;
	}
	if (rec->mtype == REPORT_SYNC_TYPE) {
		// Every line before the sync is in the log when it is answered.
		flush_drain();
		if (!take_sync(rec->text, (size_t)got))
			agent_log("discarded report record: type %ld, a sync that is not awaited, %zd bytes", rec->mtype,
				  got);
		return true;
	}
	handle_record(rec, (size_t)got);
	if (*draining && ++*drained == kDrainMax) {
		agent_log("report queue still full after %ld records: draining ends", kDrainMax);
		return false;
	}
	return true;
}

// Takes what the queue holds, up to a batch, without waiting: the number
// taken, and in *err the failure that ended it (0 for a full batch).
int take_waiting(received *in, int *err)
{
	int n = 0;
	*err = 0;
	while (n < kBatch) {
		ssize_t got = msgrcv(queue, &in->rec[n], sizeof in->rec[n].text, 0, MSG_NOERROR | IPC_NOWAIT);
		if (got == -1) {
			*err = errno;
			break;
		}
		in->got[n++] = got;
	}
	return n;
}

void *read_reports(void *)
{
	static received in;
	bool draining = false, flowing = false;
	long drained = 0;
	// Refused, the rests only last longer.
	(void)prctl(PR_SET_TIMERSLACK, kRestSlackNs);
	for (;;) {
		int err;
		int n = take_waiting(&in, &err);
		if (n == 0 && err == ENOMSG && !draining) {
			// What was read goes out, to the log and to the results, before
			// the reader waits.
			flush_drain();
			ssize_t got = next_record(&in.rec[0], &flowing);
			err = got == -1 ? errno : 0;
			if (got != -1)
				in.got[n++] = got;
		}
		bool reading = true;
		for (int i = 0; i < n && reading; i++)
			reading = take_record(&in.rec[i], in.got[i], &draining, &drained);
		if (!reading)
			break;
		if (err == 0 || err == EINTR || (err == ENOMSG && n > 0))
			continue;
		flush_drain();
		if (err == ENOMSG)
			break;	// draining, and the queue is empty
		if ((err == EIDRM || err == EINVAL) && !stop_requested() && heal_hook != nullptr) {
			int next = heal_hook(queue);
			if (next != -1) {
				queue = next;
				continue;
			}
		}
		agent_log("reports are no longer read: msgrcv on the report queue: %s", strerror(err));
		break;
	}
	flush_drain();
	pthread_mutex_lock(&lock);
	reader_alive = false;
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
	return nullptr;
}

int send_own(long type, const char *text, size_t len)
{
	report_rec rec;
	rec.mtype = type;
	memcpy(rec.text, text, len);
	int rc;
	do
		rc = msgsnd(queue, &rec, len, 0);
	while (rc == -1 && errno == EINTR);
	return rc;
}

}  // namespace

int reports_start(int queue_id, void (*on_report)(const struct parsed_report *report),
		  int (*heal)(int lost_id), char *err, size_t errlen)
{
	queue = queue_id;
	report_hook = on_report;
	heal_hook = heal;
	if (monotonic_cond_init(&cond, err, errlen) == -1)
		return -1;
	reader_alive = true;
	int rc = pthread_create(&reader, nullptr, read_reports, nullptr);
	if (rc != 0) {
		reader_alive = false;
		snprintf(err, errlen, "pthread_create (report reader): %s", strerror(rc));
		return -1;
	}
	reader_started = true;
	return 0;
}

int reports_sync(void)
{
	pthread_mutex_lock(&sync_send_lock);
	pthread_mutex_lock(&lock);
	if (!reader_alive) {
		pthread_mutex_unlock(&lock);
		pthread_mutex_unlock(&sync_send_lock);
		return -1;
	}
	unsigned long seq = ++sync_sent;
	pthread_mutex_unlock(&lock);

	char text[32];
	int len = snprintf(text, sizeof text, "%lu", seq);
	if (send_own(REPORT_SYNC_TYPE, text, (size_t)len) == -1) {
		int err = errno;
		pthread_mutex_unlock(&sync_send_lock);
		agent_log("reports not synchronised: msgsnd on the report queue: %s", strerror(err));
		return -1;
	}
	pthread_mutex_unlock(&sync_send_lock);

	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += REPORT_SYNC_WAIT_S;
	int rc = 0;
	pthread_mutex_lock(&lock);
	while (sync_seen < seq && reader_alive && rc == 0)
		rc = pthread_cond_timedwait(&cond, &lock, &until);
	bool seen = sync_seen >= seq;
	pthread_mutex_unlock(&lock);
	return seen ? 0 : -1;
}

void reports_stop(void)
{
	if (!reader_started)
		return;
	pthread_mutex_lock(&lock);
	stopping = true;
	bool alive = reader_alive;
	pthread_mutex_unlock(&lock);
	// The flag is set before the record is sent, and the record waits on the
	// queue until the reader takes it: the wake-up cannot be missed.
	if (alive && send_own(REPORT_WAKE_TYPE, "w", 1) == -1) {
		agent_log("report reader not woken: msgsnd on the report queue: %s; queue removed now",
			  strerror(errno));
		msgctl(queue, IPC_RMID, nullptr);
	}
	int rc = pthread_join(reader, nullptr);
	if (rc != 0)
		agent_log("pthread_join (report reader): %s", strerror(rc));
	reader_started = false;
}
