#include "signal_thread.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "agent_log.h"
#include "agent_stop.h"
#include "start_sequence.h"

namespace agent {

sigset_t agent_signals;
pthread_t signal_thread;

void *take_signals(void *)
{
	for (;;) {
		int sig;
		int rc = sigwait(&agent_signals, &sig);
		if (rc != 0) {
			agent_log("signals are no longer taken: sigwait: %s", strerror(rc));
			return nullptr;
		}
		if (sig == SIGHUP) {
			agent_log_reopen("signal SIGHUP");
			continue;
		}
		agent_log("stopping (signal %s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
		pthread_mutex_lock(&stop_lock);
		stopping = true;
		pthread_mutex_unlock(&stop_lock);
		// The main loop wakes from its receive with EIDRM; a request that
		// it is answering now is finished first.
		if (msgctl(command_queue, IPC_RMID, nullptr) == -1)
			agent_log("msgctl IPC_RMID (command queue): %s", strerror(errno));
		return nullptr;
	}
}

}  // namespace agent
