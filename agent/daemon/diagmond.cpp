// diagmond: the suite's agent and its test kernel in one process. It owns the
// command queue (requests of type 1, one reply of type 2 each) and the report
// queue (report records, written to diagmond.log), both keyed on its pid file.
//
// Threads: the main loop answers requests; the report reader writes the log;
// a run thread goes while tests run; the signal thread takes SIGTERM, SIGINT
// and SIGHUP with sigwait (every other thread has them blocked).
#include <errno.h>
#include <getopt.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_config.h"
#include "agent_log.h"
#include "agent_record.h"
#include "control_cmd.h"
#include "kernel.h"
#include "keyfile.h"
#include "log_escape.h"
#include "queues.h"
#include "recovery.h"
#include "reply_timeout.h"
#include "report_reader.h"
#include "request_id.h"
#include "report_views.h"
#include "results/run_results.h"
#include "results_retention.h"
#include "service_notify.h"
#include "run_id.h"
#include "runner.h"
#include "startup.h"
#include "watchdog.h"

namespace {

// A request is received into more than its 1032 bytes, so that an oversized
// one is seen as such (and consumed whole, with MSG_NOERROR).
constexpr size_t kRequestReceiveMax = 2048;
constexpr int kReadyWaitS = 10;
constexpr size_t kErrMax = 1024;
// Identities tried for the pid file when its keys are taken.
constexpr int kKeyTries = 8;
constexpr long kFullQueuePauseNs = 20 * 1000000L;

struct request_rec {
	long mtype;
	char text[kRequestReceiveMax];
};

struct agent_files files;
int queue_ids[AGENT_QUEUES] = {-1, -1, -1};
int &command_queue = queue_ids[AGENT_QUEUE_COMMAND];
int &report_queue = queue_ids[AGENT_QUEUE_REPORT];
int pid_fd = -1;		// the pid file, open for the agent's records
char boot_id[BOOT_ID_SIZE];
bool tmp_written;
bool published;
struct stat published_id;
// In a detached agent: where start-up reports readiness or its failure.
int ready_fd = -1;

sigset_t agent_signals;
pthread_t signal_thread;
pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;
bool stopping;

// Settings from the command line, applied over the configuration file's.
const char *config_path;
const char *option_settings[16][2];
int option_count;

void usage(FILE *out)
{
	fprintf(out, "usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n"
		     "  -f          stay in the foreground (errors on standard error)\n"
		     "  -c file     configuration file (default: ../etc/" CONFIG_FILE_NAME " beside the programs)\n"
		     "  -S socket   forward reports to the syslog socket (syslog_socket)\n"
		     "  -M folder   keep kiv.prom in the folder (metrics_folder)\n"
		     "  -O name=value  any setting of the configuration file\n"
		     "  -h, --help  this text\n"
		     "The agent's pid file is DIAGMOND_PIDFILE; its log diagmond.log and the runs'\n"
		     "results streams (results/RUNID.jsonl) lie beside it. DIAGMOND_RESULTS=off: no\n"
		     "results streams.\n");
}

bool add_option_setting(const char *name, const char *value)
{
	if (option_count == (int)(sizeof option_settings / sizeof option_settings[0]))
		return false;
	option_settings[option_count][0] = name;
	option_settings[option_count][1] = value;
	option_count++;
	return true;
}


bool stop_requested()
{
	pthread_mutex_lock(&stop_lock);
	bool stop = stopping;
	pthread_mutex_unlock(&stop_lock);
	return stop;
}

void write_all(int fd, const char *text, size_t len)
{
	while (len > 0) {
		ssize_t done = write(fd, text, len);
		if (done == -1 && errno == EINTR)
			continue;
		if (done <= 0)
			return;
		text += done;
		len -= (size_t)done;
	}
}

// Undoes what start-up has made so far: nothing of a failed start stays.
void undo_startup()
{
	if (published)
		unpublish_pidfile(&files, &published_id);
	else if (tmp_written)
		unlink(files.tmpfile);
	queues_remove(queue_ids);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail_startup(const char *fmt, ...)
{
	char text[kErrMax];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	if (agent_log_fd() != -1)
		agent_log("start-up failed: %s", text);
	undo_startup();
	// Standard error is the journal under the init system, and the reason
	// may hold names and settings from outside: escaped as in the log.
	char escaped[kErrMax * 4];
	log_escape(text, strlen(text), escaped, sizeof escaped);
	char line[sizeof escaped + 16];
	int len = snprintf(line, sizeof line, "diagmond: %s\n", escaped);
	if (len >= (int)sizeof line)
		len = (int)sizeof line - 1;
	write_all(ready_fd != -1 ? ready_fd : STDERR_FILENO, line, (size_t)len);
	exit(1);
}

// The settings: defaults, the file, then the options.
void read_settings(const char *bindir, struct agent_config *c)
{
	char err[kErrMax];
	char path[PATH_MAX];
	agent_config_defaults(c);
	if (config_path == nullptr &&
	    snprintf(path, sizeof path, "%s/../etc/%s", bindir, CONFIG_FILE_NAME) >= (int)sizeof path)
		fail_startup("configuration file path too long: %s/../etc/%s", bindir, CONFIG_FILE_NAME);
	if (agent_config_read(c, config_path != nullptr ? config_path : path, config_path != nullptr, err,
			      sizeof err) == -1)
		fail_startup("%s", err);
	for (int i = 0; i < option_count; i++)
		if (agent_config_set(c, option_settings[i][0], option_settings[i][1], err, sizeof err) == -1)
			fail_startup("%s", err);
}

// The foreground process of a detached start: waits for the agent's word and
// ends with 0 when it is ready, 1 otherwise.
[[noreturn]] void await_agent(int from_agent)
{
	char text[kErrMax + 16];
	size_t have = 0;
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += kReadyWaitS;
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
		if (left_ms <= 0) {
			fprintf(stderr, "diagmond: the agent did not report readiness within %d s\n", kReadyWaitS);
			exit(1);
		}
		struct pollfd pfd = {from_agent, POLLIN, 0};
		int n = poll(&pfd, 1, (int)left_ms);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			fprintf(stderr, "diagmond: poll: %s\n", strerror(errno));
			exit(1);
		}
		if (n == 0)
			continue;
		ssize_t got = read(from_agent, text + have, sizeof text - 1 - have);
		if (got == -1 && errno == EINTR)
			continue;
		if (got <= 0 || have + (size_t)got == sizeof text - 1) {
			if (got > 0)
				have += (size_t)got;
			break;
		}
		have += (size_t)got;
	}
	text[have] = '\0';
	if (strcmp(text, "OK") == 0)
		exit(0);
	if (have == 0)
		fprintf(stderr, "diagmond: the agent ended during start-up\n");
	else
		fputs(text, stderr);
	exit(1);
}

// Leaves the foreground: the first process stays until the agent is ready.
void detach()
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) == -1) {
		fprintf(stderr, "diagmond: pipe2: %s\n", strerror(errno));
		exit(1);
	}
	pid_t pid = fork();
	if (pid == -1) {
		fprintf(stderr, "diagmond: fork: %s\n", strerror(errno));
		exit(1);
	}
	if (pid > 0) {
		close(ready[1]);
		await_agent(ready[0]);
	}
	close(ready[0]);
	ready_fd = ready[1];
	if (setsid() == -1)
		fail_startup("setsid: %s", strerror(errno));
	int null_fd = open("/dev/null", O_RDWR);
	if (null_fd == -1)
		fail_startup("open /dev/null: %s", strerror(errno));
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (dup2(null_fd, fd) == -1)
			fail_startup("dup2: %s", strerror(errno));
	if (null_fd > STDERR_FILENO)
		close(null_fd);
}

// Set when the agent stops because it can no longer work: it ends with 1.
bool faulted;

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

// Makes the queues on the temporary pid file. A key that a queue this agent
// did not make holds is never taken over: the file gets a new identity. The
// files tried before stay open until the queues are made: a file system may
// give a freed inode number (and so the same keys) to the next file it makes,
// and two held identities would otherwise take turns until the tries run out.
void make_queues()
{
	char err[kErrMax];
	size_t line_len;
	pid_fd = write_tmp_pidfile(&files, &line_len, err, sizeof err);
	if (pid_fd == -1)
		fail_startup("%s", err);
	tmp_written = true;
	record_open(pid_fd, line_len, boot_id);
	int tried[kKeyTries];
	int ntried = 0;
	for (int tries = 1;; tries++) {
		int made = queues_make_all(files.tmpfile, queue_ids, err, sizeof err);
		if (made == 0)
			break;
		if (made == -1 || tries == kKeyTries)
			fail_startup("%s", err);
		agent_log("%s: the pid file gets a new identity", err);
		int next = renew_tmp_pidfile(&files, &line_len, err, sizeof err);
		if (next == -1)
			fail_startup("%s", err);
		record_open(next, line_len, boot_id);
		tried[ntried++] = pid_fd;
		pid_fd = next;
	}
	for (int i = 0; i < ntried; i++)
		close(tried[i]);
}

void start_up(const char *pidfile)
{
	char err[kErrMax];
	char bindir[PATH_MAX];
	if (agent_files_init(&files, pidfile, err, sizeof err) == -1 ||
	    runner_bin_folder(bindir, sizeof bindir, err, sizeof err) == -1 ||
	    make_folder(files.folder, err, sizeof err) == -1)
		fail_startup("%s", err);

	pid_t holder;
	int locked = lock_agent(&files, &holder, err, sizeof err);
	if (locked == -1)
		fail_startup("%s", err);
	if (locked == 0)
		holder = live_agent(files.pidfile);
	if (locked == 1 || holder != 0) {
		if (holder != 0)
			fail_startup("an agent is already running (pid %d)", (int)holder);
		fail_startup("an agent is already running (pid unknown)");
	}

	if (agent_log_open(files.logfile, err, sizeof err) == -1 ||
	    kernel_init(bindir, err, sizeof err) == -1)
		fail_startup("%s", err);
	// DIAGMOND_RESULTS=off: runs leave no results streams.
	const char *results_env = secure_getenv("DIAGMOND_RESULTS");
	bool results_on = results_env == nullptr || strcmp(results_env, "off") != 0;
	// The stream of a run that a killed agent had going ends as cut off.
	char cut_off_run[RUN_ID_SIZE];
	recorded_run(files.pidfile, cut_off_run, sizeof cut_off_run);
	if (cut_off_run[0] == '\0')
		recorded_run(files.tmpfile, cut_off_run, sizeof cut_off_run);
	if (results_init(files.logfile, results_on, cut_off_run, err, sizeof err) == -1)
		fail_startup("%s", err);
	struct agent_config settings;
	read_settings(bindir, &settings);
	char results[PATH_MAX];
	if (snprintf(results, sizeof results, "%s/%s", files.folder, RESULTS_FOLDER_NAME) >= (int)sizeof results)
		fail_startup("results folder path too long: %s/%s", files.folder, RESULTS_FOLDER_NAME);
	if (views_start(&settings, results, err, sizeof err) == -1)
		fail_startup("%s", err);

	// No live agent owns an earlier pid file: what the agent that wrote it
	// recorded and left behind goes now.
	boot_id_read(boot_id, sizeof boot_id);
	recover_previous_agent(files.pidfile, boot_id);
	recover_previous_agent(files.tmpfile, boot_id);
	make_queues();
	if (reports_start(report_queue, kernel_note_report, heal_report_queue, err, sizeof err) == -1)
		fail_startup("%s", err);
	int rc = pthread_create(&signal_thread, nullptr, take_signals, nullptr);
	if (rc != 0)
		fail_startup("pthread_create (signal thread): %s", strerror(rc));

	agent_log("agent started (pid %d)", (int)getpid());
	if (publish_pidfile(&files, &published_id, err, sizeof err) == -1)
		fail_startup("%s", err);
	published = true;
	tmp_written = false;
	if (watchdog_start(files.pidfile, &published_id, command_queue, agent_fault, err, sizeof err) == -1)
		fail_startup("%s", err);
}

// A full queue is drained of what nobody takes; a reply that still finds no
// room within the longest reply time-out is dropped (its client gave up).
int send_reply(const struct kiv_msgrec *rep, size_t len)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += KIV_REPLY_TIMEOUT_MAX_S;
	for (;;) {
		if (msgsnd(command_queue, rep, len, IPC_NOWAIT) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return -1;
		long dropped = command_queue_drain(command_queue);
		if (dropped > 0) {
			agent_log("command queue full: %ld records that nobody takes dropped", dropped);
			continue;
		}
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec >= until.tv_sec || stop_requested()) {
			errno = EAGAIN;
			return -1;
		}
		struct timespec pause = {0, kFullQueuePauseNs};
		nanosleep(&pause, nullptr);
	}
}

// Answers requests until the command queue goes. 0 when it went because the
// agent stops, 1 when it failed.
int serve_requests()
{
	static struct request_rec req;
	static struct kiv_msgrec rep;
	for (;;) {
		ssize_t got = msgrcv(command_queue, &req, sizeof req.text, KIV_REQUEST_TYPE, MSG_NOERROR);
		if (got == -1) {
			if (errno == EINTR)
				continue;
			if (stop_requested())
				return 0;
			agent_log("msgrcv on the command queue: %s", strerror(errno));
			return 1;
		}
		const char *end = (const char *)memchr(req.text, '\0', (size_t)got);
		if ((size_t)got > KIV_CMD_TEXT_SIZE)
			snprintf(rep.mtext, KIV_REPLY_WORK_SIZE, "ERROR request too long");
		else if (end == nullptr)
			snprintf(rep.mtext, KIV_REPLY_WORK_SIZE, "ERROR request not terminated");
		else
			kernel_command(req.text, rep.mtext, KIV_REPLY_WORK_SIZE);
		// The request's number follows its text's zero; the reply carries
		// it back after its own, so that only its client takes it.
		size_t reply_len = strlen(rep.mtext) + 1;
		if (end != nullptr && (size_t)got <= KIV_CMD_TEXT_SIZE) {
			size_t after = (size_t)(end + 1 - req.text);
			size_t id_len = kiv_request_id_parse(end + 1, (size_t)got - after, nullptr);
			memcpy(rep.mtext + reply_len, end + 1, id_len);
			reply_len += id_len;
		}
		rep.mtype = KIV_REPLY_TYPE;
		if (send_reply(&rep, reply_len) == -1) {
			if (stop_requested())
				return 0;
			agent_log("reply not sent: msgsnd on the command queue: %s", strerror(errno));
		}
		kernel_after_reply();
	}
}

}  // namespace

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
	if (sigaction(SIGPIPE, &sa, nullptr) == -1 || sigaction(SIGXFSZ, &sa, nullptr) == -1 ||
	    pthread_sigmask(SIG_BLOCK, &agent_signals, nullptr) != 0) {
		fprintf(stderr, "diagmond: signal set-up: %s\n", strerror(errno));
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
	return status;
}
