#include "agent_stop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "agent_log.h"
#include "agent_record.h"
#include "detach.h"
#include "queues.h"
#include "start_sequence.h"

namespace agent {

pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;
bool stopping;

// Set when the agent stops because it can no longer work: it ends with 1.
bool faulted;

bool stop_requested()
{
	pthread_mutex_lock(&stop_lock);
	bool stop = stopping;
	pthread_mutex_unlock(&stop_lock);
	return stop;
}

// The agent cannot go on as it is: it says why and stops as on SIGTERM, with
// status 1, so that the next launch starts a working agent.
void agent_fault(const char *what)
{
	pthread_mutex_lock(&stop_lock);
	bool first = !stopping;
	stopping = true;
	faulted = true;
	pthread_mutex_unlock(&stop_lock);
	if (!first)
		return;
	agent_log("%s: the agent stops", what);
	if (agent_log_fd() == -1 || ready_fd == -1)
		fprintf(stderr, "diagmond: %s: the agent stops\n", what);
	if (msgctl(command_queue, IPC_RMID, nullptr) == -1 && errno != EINVAL && errno != EIDRM)
		agent_log("msgctl IPC_RMID (command queue): %s", strerror(errno));
}

// The report queue went while the agent runs: the same key gets a new one,
// unless a queue the agent did not make took the key meanwhile.
int heal_report_queue(int lost)
{
	key_t key;
	recorded_queue(AGENT_QUEUE_REPORT, &key);
	char err[kErrMax];
	int id = queue_make(key, err, sizeof err);
	if (id == -1) {
		char what[kErrMax + 64];
		snprintf(what, sizeof what, "report queue %d was removed and cannot be made again: %s", lost, err);
		agent_fault(what);
		return -1;
	}
	record_queue(AGENT_QUEUE_REPORT, key, id);
	report_queue = id;	// read by the main thread only once the reader is gone
	agent_log("report queue %d was removed: made again as queue %d", lost, id);
	return id;
}

}  // namespace agent
