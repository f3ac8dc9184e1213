/*
 * Creates the agent's message queues as a set: queues_make_all derives one key per queue from the
 * key file, has queue_make create the queue and records its id. A failure part way removes the
 * queues already made. The errno that queue_make leaves is part of its result, as the caller uses
 * it to tell a held key from other failures.
 */
#include "queues.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "keyfile.h"

const int agent_queue_projs[AGENT_QUEUES] = {KIV_PROJ_COMMAND, KIV_PROJ_REPORT, KIV_PROJ_TESTMSG};

namespace {

constexpr int kQueueMode = 0660;

}  // namespace

int queue_make(key_t key, char *err, size_t errlen)
{
	int id = msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
	if (id == -1) {
		int saved = errno;
		snprintf(err, errlen, "msgget key %lx: %s", (unsigned long)(unsigned int)key, strerror(saved));
		errno = saved;
		return -1;
	}
	// Root's group, not the group of whoever started the agent.
	if (geteuid() == 0) {
		struct msqid_ds ds;
		if (msgctl(id, IPC_STAT, &ds) == 0) {
			ds.msg_perm.uid = 0;
			ds.msg_perm.gid = 0;
			ds.msg_perm.mode = kQueueMode;
			if (msgctl(id, IPC_SET, &ds) == -1) {
				snprintf(err, errlen, "msgctl IPC_SET: %s", strerror(errno));
				msgctl(id, IPC_RMID, nullptr);
				// Cleared so that this failure cannot pass for EEXIST in queues_make_all.
				errno = 0;
				return -1;
			}
		}
	}
	return id;
}

int queues_make_all(const char *keyfile, int ids[AGENT_QUEUES], char *err, size_t errlen)
{
	// Every slot starts at -1, so queues_remove can run after a failure at any index and skip
	// those not yet made.
	for (int i = 0; i < AGENT_QUEUES; i++)
		ids[i] = -1;
	for (int i = 0; i < AGENT_QUEUES; i++) {
		key_t key = ftok(keyfile, agent_queue_projs[i]);
		if (key == (key_t)-1) {
			snprintf(err, errlen, "ftok %s: %s", keyfile, strerror(errno));
			queues_remove(ids);
			return -1;
		}
		char why[256];
		ids[i] = queue_make(key, why, sizeof why);
		if (ids[i] == -1) {
			// Taken before the second msgget, which may overwrite errno.
			bool held = errno == EEXIST;
			int holder = held ? msgget(key, 0) : -1;
			if (held)
				snprintf(err, errlen, "key %lx of the %s queue is held by queue %d, not made by this agent",
					 (unsigned long)(unsigned int)key, agent_queue_names[i], holder);
			else
				snprintf(err, errlen, "%s queue: %s", agent_queue_names[i], why);
			queues_remove(ids);
			return held ? 1 : -1;
		}
		record_queue(i, key, ids[i]);
	}
	return 0;
}

void queues_remove(int ids[AGENT_QUEUES])
{
	for (int i = 0; i < AGENT_QUEUES; i++)
		if (ids[i] != -1) {
			msgctl(ids[i], IPC_RMID, nullptr);
			ids[i] = -1;
			record_queue(i, 0, -1);
		}
}
