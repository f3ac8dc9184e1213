/*
 * Measures how many records per second reach a log file or a plain receiver, each timed run in a
 * child process that hands its figure back as text. Where a log is the goal, the end is found by
 * size: the file must grow by the record count times the bytes of one line, so a wrong line length
 * spoils the rate. report_text_for therefore comes first, and its text goes to
 * project_delivery_rate with the same line_len. The log sizes that targets start from are read
 * after settle, so that earlier output is not counted.
 */
#include "delivery_figures.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "bench_util.h"
#include "keyfile.h"
#include "libtest.h"
#include "test_support.h"

namespace {

constexpr long kWaitSeconds = 20;

off_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Waits until the file has grown to at least size; false after the bound.
bool wait_size(const std::string &path, off_t size)
{
	double until = seconds_now() + kWaitSeconds;
	while (file_size(path) < size) {
		if (seconds_now() > until)
			return false;
		usleep(100);
	}
	return true;
}

// Runs body in a fresh child and returns the figure it prints (-1 on failure).
double measure_in_child(const std::function<double()> &body)
{
	// The figure travels on the child's standard output and atof reads it from the start, so body
	// must print nothing there itself. A -1 that body returns arrives just like a failed child's.
	ts::ProcessResult r = ts::run_in_child([&] { printf("%.6f", body()); }, std::chrono::minutes(3));
	if (!r.exited || r.exit_code != 0) {
		fprintf(stderr, "bench: a measurement failed: %s\n", r.err.c_str());
		return -1;
	}
	return atof(r.out.c_str());
}

void load_report_text()
{
	ts::TempDir dir;
	std::string path = dir.write("bench.msg", "1 %s.\n");
	FILE *fp = fopen(path.c_str(), "r");
	read_msgfile(fp);
	fclose(fp);
}

struct RawRecord {
	long mtype;
	char line[2048];
};

// A queue of the benchmark's own, of the default size like the agent's.
struct OwnQueue {
	ts::KeyFile key;
	int id;
	// IPC_EXCL makes a queue that already exists an error instead of sharing it; id is then -1,
	// which raw_delivery_rate checks.
	OwnQueue() { id = msgget(ftok(key.path().c_str(), KIV_PROJ_REPORT), IPC_CREAT | IPC_EXCL | 0600); }
	~OwnQueue() { msgctl(id, IPC_RMID, nullptr); }
};

// Reads n records in a child.
pid_t start_receiver(int queue, int n)
{
	pid_t pid = fork();
	if (pid == 0) {
		static RawRecord r;
		for (int i = 0; i < n; i++)
			if (msgrcv(queue, &r, sizeof r.line, 0, MSG_NOERROR) < 0)
				_exit(1);
		_exit(0);
	}
	return pid;
}

}  // namespace

// Counts newlines, not lines begun: "a\nb" gives 1 and moves the offset to 3, and the b counts in
// the later call that finds its newline. When the file cannot be opened or positioned, the offset
// stays as it was.
long lines_since(const std::string &path, long *offset)
{
	FILE *fp = fopen(path.c_str(), "r");
	if (fp == nullptr)
		return 0;
	long lines = 0;
	if (fseek(fp, *offset, SEEK_SET) != 0) {
		fclose(fp);
		return 0;
	}
	char buf[65536];
	size_t got;
	while ((got = fread(buf, 1, sizeof buf, fp)) > 0)
		for (size_t i = 0; i < got; i++)
			lines += buf[i] == '\n';
	*offset = ftell(fp);
	fclose(fp);
	return lines;
}

// Two equal sizes 20 ms apart count as settled; the first look never matches -1, so there is at
// least one pause. A missing file has size 0 and settles too. After 5 s it returns without telling
// that the file still grows.
void settle(const std::string &path)
{
	off_t last = -1;
	double until = seconds_now() + 5;
	while (seconds_now() < until) {
		off_t now = file_size(path);
		if (now == last)
			return;
		last = now;
		usleep(20000);
	}
}

std::string report_text_for(const AgentUnderTest &agent, size_t line_len)
{
	// The log's growth for two text lengths: the line's fixed part and what
	// one character of text adds (the value list repeats the text).
	auto growth = [&](size_t text_len) {
		std::string probe(text_len, 'r');
		return measure_in_child([&] {
			settle(agent.log);
			off_t before = file_size(agent.log);
			load_report_text();
			exec_by_kiv = -1;
			kiv_message(0, KIV_INFO, nullptr, 1, probe.c_str());
			settle(agent.log);
			return (double)(file_size(agent.log) - before);
		});
	};
	// With lines of 120 and 140 bytes one character adds 2 bytes and the fixed part is 120 - 10 *
	// 2 = 100. A line_len of 200 then needs (200 - 100) / 2 = 50 characters, while 201 leaves a
	// remainder and gives the empty text. A failed measurement is -1 and ends there as well,
	// through short_line or a negative per_char.
	long short_line = (long)growth(10), long_line = (long)growth(20);
	fprintf(stderr, "bench: report lines of %ld and %ld bytes for texts of 10 and 20\n", short_line, long_line);
	long per_char = (long_line - short_line) / 10, fixed = short_line - per_char * 10;
	if (short_line <= 0 || per_char <= 0 || fixed >= (long)line_len || ((long)line_len - fixed) % per_char != 0)
		return "";
	return std::string((size_t)(((long)line_len - fixed) / per_char), 'r');
}

double project_delivery_rate(const AgentUnderTest &agent, const std::string &text, size_t line_len, int n)
{
	return measure_in_child([&] {
		settle(agent.log);
		load_report_text();
		exec_by_kiv = -1;
		// Lines shorter than line_len would never reach this target and end as -1 after
		// kWaitSeconds; longer ones would stop the clock before the last report is logged.
		off_t target = file_size(agent.log) + (off_t)(line_len * (size_t)n);
		double start = seconds_now();
		for (int i = 0; i < n; i++)
			kiv_message(0, KIV_INFO, nullptr, 1, text.c_str());
		if (!wait_size(agent.log, target))
			return -1.0;
		return n / (seconds_now() - start);
	});
}

double syslog_delivery_rate(const RsyslogPeer &peer, size_t line_len, int n)
{
	return measure_in_child([&] {
		if (!peer.redirect_syslog())
			return -1.0;
		openlog("bench", LOG_NDELAY, LOG_USER);
		std::string text(line_len - 1, 's');
		// What rsyslogd writes for one message of this length.
		settle(peer.output());
		// rsyslogd adds its own text to a message, so one probe message is sent and its growth in
		// the file sets the target for the n that follow.
		off_t before = file_size(peer.output());
		syslog(LOG_INFO, "%s", text.c_str());
		settle(peer.output());
		off_t per_message = file_size(peer.output()) - before;
		if (per_message <= 0)
			return -1.0;
		off_t target = file_size(peer.output()) + per_message * n;
		double start = seconds_now();
		for (int i = 0; i < n; i++)
			syslog(LOG_INFO, "%s", text.c_str());
		if (!wait_size(peer.output(), target))
			return -1.0;
		return n / (seconds_now() - start);
	});
}

double raw_delivery_rate(size_t line_len, int n)
{
	// Held outside the measuring child, so the queue is removed on return even if that child
	// fails. A receiver still blocked in msgrcv then gets an error and exits.
	OwnQueue queue;
	if (queue.id < 0)
		return -1;
	return measure_in_child([&] {
		// Forked inside the measuring child, since only a process's own parent can wait for it.
		// Its exit marks the n-th record received and stops the clock.
		pid_t receiver = start_receiver(queue.id, n);
		static RawRecord r;
		r.mtype = KIV_INFO;
		// line_len may be at most the 2048 bytes of r.line, as nothing here checks it.
		memset(r.line, 'x', line_len);
		double start = seconds_now();
		for (int i = 0; i < n; i++)
			if (msgsnd(queue.id, &r, line_len, 0) != 0)
				return -1.0;
		int status;
		waitpid(receiver, &status, 0);
		double rate = n / (seconds_now() - start);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rate : -1.0;
	});
}

namespace {

// n records of a line built once, sent to the agent's report queue, until
// its log holds them all; with the kept key file's fstat and the processor
// query before each send when `report_calls`, as a report makes them.
double send_to_agent(const AgentUnderTest &agent, size_t line_len, int n, bool report_calls)
{
	// Without IPC_CREAT this only finds the agent's existing queue; an agent that is not up gives
	// -1 and no stray queue.
	int queue = msgget(ftok(agent.pidfile.c_str(), KIV_PROJ_REPORT), 0);
	if (queue < 0)
		return -1;
	return measure_in_child([&] {
		int keyfile = open(agent.pidfile.c_str(), O_RDONLY | O_CLOEXEC);
		if (keyfile < 0)
			return -1.0;
		settle(agent.log);
		off_t target = file_size(agent.log) + (off_t)(line_len * (size_t)n);
		static RawRecord r;
		r.mtype = KIV_INFO;
		memset(r.line, 'x', line_len);
		// The tag takes 19 bytes and the newline the last one, so line_len must lie between 20 and
		// 2048. The target above counts on the agent logging the record at the length it was sent.
		memcpy(r.line, "Diagnostic.bench.1 ", 19);
		r.line[line_len - 1] = '\n';
		struct stat st;
		unsigned long mask[CPU_SETSIZE / (8 * sizeof(unsigned long))];
		double start = seconds_now();
		for (int i = 0; i < n; i++) {
			// Raw system calls, to leave the C library's own work out. The raw sched_getaffinity
			// returns the number of bytes it filled in, not 0 as the library's wrapper does, hence
			// the test for <= 0. Without report_calls neither call is made.
			if (report_calls && (syscall(SYS_fstat, keyfile, &st) != 0 ||
					     syscall(SYS_sched_getaffinity, 0, sizeof mask, mask) <= 0))
				return -1.0;
			if (msgsnd(queue, &r, line_len, 0) != 0)
				return -1.0;
		}
		if (!wait_size(agent.log, target))
			return -1.0;
		return n / (seconds_now() - start);
	});
}

}  // namespace

double agent_drain_rate(const AgentUnderTest &agent, size_t line_len, int n)
{
	return send_to_agent(agent, line_len, n, false);
}

double report_calls_rate(const AgentUnderTest &agent, size_t line_len, int n)
{
	return send_to_agent(agent, line_len, n, true);
}
