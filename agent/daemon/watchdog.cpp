#include "watchdog.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include "agent_log.h"
#include "kept_replies.h"
#include "monotonic_cond.h"
#include "control_cmd.h"
#include "reply_timeout.h"
#include "request_client.h"
#include "request_id.h"

namespace {

constexpr int kWatchPeriodS = 1;
// The queue is drained once its bytes pass this share of its room (percent).
constexpr unsigned long kDrainAtPercent = 50;

pthread_t watcher;
bool watching;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t drain_lock = PTHREAD_MUTEX_INITIALIZER;
// Set up at start, not statically: the deadlines in watch come from CLOCK_MONOTONIC, and a static
// initialiser would measure against the realtime clock.
pthread_cond_t cond;
bool quitting;

char pid_path[PATH_MAX];
struct stat pid_id;
int queue = -1;
void (*fault_hook)(const char *);

struct drain_rec {
	long mtype;
	char text[KIV_REPLY_TEXT_SIZE];
};

// A reply that its client may still take: numbered, its client alive, and
// asked within the longest reply time-out (*client: its pid); or without a
// number (*client: 0), which kept_replies_choose ages.
bool reply_wanted(const drain_rec *rec, size_t len, struct kiv_request_id *client)
{
	size_t text_len = strnlen(rec->text, len);
	struct kiv_request_id id;
	*client = {0, 0, 0};
	if (text_len >= len)
		return false;
	if (kiv_request_id_parse(rec->text + text_len + 1, len - text_len - 1, &id) == 0)
		return true;
	if (!kiv_request_client_alive(&id))
		return false;
	*client = id;
	return id.pid > 0 && (long long)time(nullptr) - id.sent <= KIV_REPLY_TIMEOUT_MAX_S;
}

// A wanted reply taken off the queue while the drain decides on it.
struct held_reply {
	struct kept_reply kept;	// its client and its text bytes
	void *record;	// its type word and text, as msgsnd takes them
};

bool put_back(int id, const void *record, size_t len)
{
	int rc;
	do
		rc = msgsnd(id, record, len, IPC_NOWAIT);
	while (rc == -1 && errno == EINTR);
	return rc == 0;
}

bool pidfile_ours()
{
	struct stat st;
	return lstat(pid_path, &st) == 0 && st.st_dev == pid_id.st_dev && st.st_ino == pid_id.st_ino;
}

bool queue_filling(int id)
{
	struct msqid_ds ds;
	if (msgctl(id, IPC_STAT, &ds) == -1 || ds.msg_qbytes == 0)
		return false;
	// Integer division: 8191 of 16384 bytes gives 49 and waits, 8192 gives 50 and drains.
	return ds.msg_cbytes * 100 / ds.msg_qbytes >= kDrainAtPercent;
}

void *watch(void *)
{
	pthread_mutex_lock(&lock);
	while (!quitting) {
		struct timespec until;
		clock_gettime(CLOCK_MONOTONIC, &until);
		until.tv_sec += kWatchPeriodS;
		while (!quitting && pthread_cond_timedwait(&cond, &lock, &until) == 0)
			;
		if (quitting)
			break;
		pthread_mutex_unlock(&lock);
		if (!pidfile_ours()) {
			char what[PATH_MAX + 64];
			snprintf(what, sizeof what, "pid file %s was removed or replaced", pid_path);
			fault_hook(what);
			pthread_mutex_lock(&lock);
			break;
		}
		// A log removed or replaced (other than by a rotation, whose
		// SIGHUP reopens it) is made again, or taken.
		agent_log_check_name();
		if (queue_filling(queue))
			(void)command_queue_drain(queue, "was filling up");
		pthread_mutex_lock(&lock);
	}
	pthread_mutex_unlock(&lock);
	return nullptr;
}

long drain(int id, const char *occasion)
{
	struct msqid_ds ds;
	if (msgctl(id, IPC_STAT, &ds) == -1)
		return 0;
	// Every record but requests, each looked at once. The replies still
	// wanted are held until it is known which of them stay; those go back
	// to the end of the queue in their order.
	static drain_rec rec;
	struct held_reply *held = ds.msg_qnum > 0 ? (struct held_reply *)calloc(ds.msg_qnum, sizeof *held) : nullptr;
	size_t n_held = 0;
	long unwanted = 0;
	for (msgqnum_t n = 0; n < ds.msg_qnum; n++) {
		ssize_t got = msgrcv(id, &rec, sizeof rec.text, KIV_REQUEST_TYPE, MSG_EXCEPT | MSG_NOERROR | IPC_NOWAIT);
		if (got == -1)
			break;
		struct kiv_request_id client;
		if (rec.mtype != KIV_REPLY_TYPE || !reply_wanted(&rec, (size_t)got, &client)) {
			unwanted++;
			continue;
		}
		size_t record_len = offsetof(drain_rec, text) + (size_t)got;
		void *copy = held != nullptr ? malloc(record_len) : nullptr;
		if (copy == nullptr) {
			// No room to hold it: it stays, as every wanted reply would.
			if (!put_back(id, &rec, (size_t)got))
				unwanted++;
			continue;
		}
		memcpy(copy, &rec, record_len);
		held[n_held].kept.pid = client.pid;
		held[n_held].kept.sent = client.sent;
		held[n_held].kept.seq = client.seq;
		held[n_held].kept.bytes = (size_t)got;
		held[n_held].record = copy;
		n_held++;
	}

	struct kept_reply *verdicts = n_held > 0 ? (struct kept_reply *)calloc(n_held, sizeof *verdicts) : nullptr;
	for (size_t i = 0; i < n_held && verdicts != nullptr; i++)
		verdicts[i] = held[i].kept;
	if (verdicts != nullptr)
		kept_replies_choose(verdicts, n_held, (unsigned long)ds.msg_qbytes);
	for (size_t i = 0; i < n_held; i++) {
		enum kept_verdict v = verdicts != nullptr ? verdicts[i].verdict : KEPT_STAYS;
		// One that finds its room taken by new requests meanwhile goes
		// for room as well.
		if (v == KEPT_STAYS && !put_back(id, held[i].record, held[i].kept.bytes))
			v = KEPT_OVER_BOUND;
		if (verdicts != nullptr)
			verdicts[i].verdict = v;
		if (v == KEPT_TOO_OLD || (v == KEPT_OVER_BOUND && verdicts == nullptr))
			unwanted++;
		free(held[i].record);
	}
	free(held);

	if (unwanted > 0)
		agent_log("command queue %s: %ld records that nobody takes dropped", occasion, unwanted);
	long over = 0;
	if (verdicts != nullptr) {
		char pids[256];
		over = (long)kept_replies_describe(verdicts, n_held, pids, sizeof pids);
		if (over > 0)
			agent_log("command queue %s: %ld kept replies dropped, oldest first, to keep room for requests (%s)",
				  occasion, over, pids);
		free(verdicts);
	}
	return unwanted + over;
}

}  // namespace

long command_queue_drain(int id, const char *occasion)
{
	// The watchdog and the request loop (on a full queue) both drain: one
	// at a time, each deciding on the whole queue.
	pthread_mutex_lock(&drain_lock);
	long dropped = drain(id, occasion);
	pthread_mutex_unlock(&drain_lock);
	return dropped;
}

int watchdog_start(const char *path, const struct stat *published, int command_queue,
		   void (*fault)(const char *what), char *err, size_t errlen)
{
	snprintf(pid_path, sizeof pid_path, "%s", path);
	pid_id = *published;
	queue = command_queue;
	fault_hook = fault;
	if (monotonic_cond_init(&cond, err, errlen) == -1)
		return -1;
	int rc = pthread_create(&watcher, nullptr, watch, nullptr);
	if (rc != 0) {
		snprintf(err, errlen, "pthread_create (watchdog): %s", strerror(rc));
		return -1;
	}
	watching = true;
	return 0;
}

void watchdog_stop(void)
{
	if (!watching)
		return;
	pthread_mutex_lock(&lock);
	quitting = true;
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
	int rc = pthread_join(watcher, nullptr);
	if (rc != 0)
		agent_log("pthread_join (watchdog): %s", strerror(rc));
	watching = false;
}
