// diagmond: the suite's agent and its test kernel in one process. It owns the
// command queue (requests of type 1, one reply of type 2 each) and the report
// queue (report records, written to diagmond.log), both keyed on its pid file.
//
// Threads: the main loop answers requests; the report reader writes the log;
// a run thread goes while tests run; the signal thread takes SIGTERM, SIGINT
// and SIGHUP with sigwait (every other thread has them blocked).
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_log.h"
#include "agent_options.h"
#include "agent_stop.h"
#include "detach.h"
#include "kernel.h"
#include "keyfile.h"
#include "log_escape.h"
#include "queues.h"
#include "report_reader.h"
#include "report_views.h"
#include "request_loop.h"
#include "results/run_results.h"
#include "service_notify.h"
#include "signal_thread.h"
#include "start_sequence.h"
#include "watchdog.h"

using namespace agent;

int main(int argc, char **argv)
{
	bool foreground = false;
	int opt;
	const struct option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
	while ((opt = getopt_long(argc, argv, "fhc:S:M:O:", long_options, nullptr)) != -1) {
		bool ok = true;
		switch (opt) {
		case 'f':
			foreground = true;
			break;
		case 'c':
			config_path = optarg;
			ok = optarg[0] == '/';
			break;
		case 'S':
			ok = add_option_setting("syslog_socket", optarg);
			break;
		case 'M':
			ok = add_option_setting("metrics_folder", optarg);
			break;
		case 'O': {
			char *eq = strchr(optarg, '=');
			ok = eq != nullptr && eq != optarg;
			if (ok) {
				*eq = '\0';
				ok = add_option_setting(optarg, eq + 1);
			}
			break;
		}
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
		if (!ok) {
			char escaped[kErrMax];
			log_escape(optarg, strlen(optarg), escaped, sizeof escaped);
			fprintf(stderr, "diagmond: bad option -%c %s (-c takes an absolute path; at most 16 settings)\n",
				opt, escaped);
			usage(stderr);
			return 2;
		}
	}
	if (optind != argc) {
		usage(stderr);
		return 2;
	}

	// Nothing inherited beyond the standard streams reaches the tests.
	if (close_range(STDERR_FILENO + 1, ~0U, 0) == -1) {
		fprintf(stderr, "diagmond: close_range: %s\n", strerror(errno));
		return 1;
	}
	umask(022);
	// Taken by sigwait, so blocked in every thread; an ignored one would
	// never arrive, so each gets its default action first.
	sigemptyset(&agent_signals);
	sigaddset(&agent_signals, SIGTERM);
	sigaddset(&agent_signals, SIGINT);
	sigaddset(&agent_signals, SIGHUP);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = SIG_DFL;
	const int taken[] = {SIGTERM, SIGINT, SIGHUP};
	for (int sig : taken)
		if (sigaction(sig, &sa, nullptr) == -1) {
			fprintf(stderr, "diagmond: sigaction: %s\n", strerror(errno));
			return 1;
		}
	// A write to a pipe whose reader is gone fails with EPIPE instead, and
	// one past the file-size limit with EFBIG: the writer counts the lines
	// lost, as on a full disk, and the agent stays up.
	sa.sa_handler = SIG_IGN;
	if (sigaction(SIGPIPE, &sa, nullptr) == -1 || sigaction(SIGXFSZ, &sa, nullptr) == -1) {
		fprintf(stderr, "diagmond: sigaction: %s\n", strerror(errno));
		return 1;
	}
	// pthread_sigmask returns its error; it does not set errno.
	int mask_rc = pthread_sigmask(SIG_BLOCK, &agent_signals, nullptr);
	if (mask_rc != 0) {
		fprintf(stderr, "diagmond: pthread_sigmask: %s\n", strerror(mask_rc));
		return 1;
	}

	service_notify_init();
	if (!foreground)
		detach();
	start_up(kiv_keyfile());
	service_notify("READY=1");
	if (ready_fd != -1) {
		write_all(ready_fd, "OK", 2);
		close(ready_fd);
		ready_fd = -1;
	}
	// The working folder is left so that the agent holds no mount; every path
	// it uses is absolute.
	if (chdir("/") == -1)
		agent_log("chdir /: %s", strerror(errno));

	int status = serve_requests();
	watchdog_stop();
	pthread_mutex_lock(&stop_lock);
	bool fault = faulted;
	pthread_mutex_unlock(&stop_lock);
	if (fault) {
		// No signal will come to end the signal thread's wait.
		pthread_cancel(signal_thread);
		status = 1;
	}
	if (status == 0 || fault) {
		int rc = pthread_join(signal_thread, nullptr);
		if (rc != 0)
			agent_log("pthread_join (signal thread): %s", strerror(rc));
	} else {
		msgctl(command_queue, IPC_RMID, nullptr);
	}
	service_notify("STOPPING=1");
	kernel_stop();
	reports_stop();
	// Nothing writes to the streams now: one last try at the ends owed.
	results_stop();
	views_stop();
	// The key file goes before the queues it names: a test starting now finds
	// no key, rather than a key whose test message queue it would make again
	// after the agent removed it, for nobody to remove.
	unpublish_pidfile(&files, &published_id);
	if (msgctl(report_queue, IPC_RMID, nullptr) == -1)
		agent_log("msgctl IPC_RMID (report queue): %s", strerror(errno));
	report_queue = -1;
	command_queue = -1;
	queues_remove(queue_ids);
	agent_log("agent stopped");
	views_stop_forwarding();
	return status;
}
