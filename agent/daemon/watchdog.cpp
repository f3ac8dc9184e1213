#include "watchdog.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include "agent_log.h"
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
// asked within the longest reply time-out.
bool reply_wanted(const drain_rec *rec, size_t len)
{
	size_t text_len = strnlen(rec->text, len);
	struct kiv_request_id id;
	if (text_len >= len || kiv_request_id_parse(rec->text + text_len + 1, len - text_len - 1, &id) == 0)
		return false;
	if (!kiv_request_client_alive(&id))
		return false;
	return (long long)time(nullptr) - id.sent <= KIV_REPLY_TIMEOUT_MAX_S;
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
		if (queue_filling(queue)) {
			long dropped = command_queue_drain(queue);
			if (dropped > 0)
				agent_log("command queue was filling up: %ld records that nobody takes dropped", dropped);
		}
		pthread_mutex_lock(&lock);
	}
	pthread_mutex_unlock(&lock);
	return nullptr;
}

}  // namespace

long command_queue_drain(int id)
{
	struct msqid_ds ds;
	if (msgctl(id, IPC_STAT, &ds) == -1)
		return 0;
	// Every record but requests, each looked at once: a reply still wanted
	// goes back to the end of the queue.
	static drain_rec rec;
	long dropped = 0;
	for (msgqnum_t n = 0; n < ds.msg_qnum; n++) {
		ssize_t got = msgrcv(id, &rec, sizeof rec.text, KIV_REQUEST_TYPE, MSG_EXCEPT | MSG_NOERROR | IPC_NOWAIT);
		if (got == -1)
			break;
		if (rec.mtype == KIV_REPLY_TYPE && reply_wanted(&rec, (size_t)got) &&
		    msgsnd(id, &rec, (size_t)got, IPC_NOWAIT) == 0)
			continue;
		dropped++;
	}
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
