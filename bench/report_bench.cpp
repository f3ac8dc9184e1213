// Figures of report delivery: reports per second through kiv_message under
// the suite next to a bare loop that makes only the calls delivery must make
// per report, the raw msgsnd rate, the rate with eight reporting threads, and
// the cost of reading and searching a 2000-entry message text file.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "keyfile.h"
#include "libtest.h"
#include "report_queue.h"
#include "test_support.h"

namespace {

constexpr int kReports = 200000;
constexpr int kThreads = 8;
// Marks the end of a run. The reader takes messages in order of arrival, so it meets this one
// after the reports queued before it.
constexpr long kStopType = 99;

// Drains the report queue in a process of its own until the stop record.
pid_t start_reader(int queue)
{
	pid_t pid = fork();
	if (pid == 0) {
		static struct {
			long mtype;
			char mtext[8192];
		} r;
		for (;;) {
			// Type 0 takes the first message of whatever type, and MSG_NOERROR cuts an overlong
			// one short instead of failing. A failed receive, as after the queue's removal, ends
			// the reader too.
			if (msgrcv(queue, &r, sizeof r.mtext, 0, MSG_NOERROR) < 0 || r.mtype == kStopType)
				_exit(0);
		}
	}
	return pid;
}

// Runs body in a fresh child and returns the figure it prints.
double measure_in_child(const std::function<double()> &body)
{
	// The child's exit discards what body changed in the library's globals and message table, so
	// no measurement inherits another's state. The figure comes back as printed text, and -1
	// stands for a child that failed.
	ts::ProcessResult r = ts::run_in_child([&] { printf("%.6f", body()); }, std::chrono::minutes(5));
	return r.exited && r.exit_code == 0 ? atof(r.out.c_str()) : -1;
}

void load_program_text(const std::string &content)
{
	// read_msgfile wants a stream, so the content takes the way through a short-lived file.
	ts::TempDir dir;
	std::string path = dir.write("bench.msg", content);
	FILE *fp = fopen(path.c_str(), "r");
	read_msgfile(fp);
	fclose(fp);
}

double kiv_message_rate(int threads)
{
	// The two conversions match the int and the string that the workers pass to kiv_message;
	// loading happens before the clock starts.
	load_program_text("1 value %d of %s\n");
	exec_by_kiv = -1;
	double start = seconds_now();
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++)
		workers.emplace_back([threads] {
			// With 8 threads each sends 25000 reports. The rate divides the full kReports, so the
			// thread count must divide it evenly.
			for (int i = 0; i < kReports / threads; i++)
				kiv_message(0, KIV_INFO, nullptr, 1, i, "text");
		});
	for (std::thread &w : workers)
		w.join();
	return kReports / (seconds_now() - start);
}

// What delivery must do per report, and nothing else.
double bare_delivery_rate()
{
	// Looked up once, outside the clock; the calls inside the loop are repeated for every report
	// on purpose, as their cost is what is measured.
	const char *keyfile = kiv_keyfile();
	static struct {
		long mtype;
		char line[1100];
	} record;
	double start = seconds_now();
	for (int i = 0; i < kReports; i++) {
		key_t key = ftok(keyfile, KIV_PROJ_REPORT);
		int queue = msgget(key, 0660);
		int fd = open(keyfile, O_RDONLY);
		char first[19];
		// The same value that measure_in_child gives for a failed child.
		if (read(fd, first, sizeof first) < 0)
			return -1;
		close(fd);
		struct timeval now;
		gettimeofday(&now, nullptr);
		struct tm local;
		localtime_r(&now.tv_sec, &local);
		char stamp[128];
		strftime(stamp, sizeof stamp, "%x %X", &local);
		cpu_set_t mask;
		// The mask is not used afterwards; the call is here for its cost.
		sched_getaffinity(0, sizeof mask, &mask);
		record.mtype = KIV_INFO;
		// Yields the same message wording as entry 1 of kiv_message_rate, "value 7 of text" for i
		// = 7, so both sides format alike.
		int len = snprintf(record.line, sizeof record.line,
				   "Diagnostic.bench.1 %s bench unknown_device INFO: value %d of text\n", stamp, i);
		msgsnd(queue, &record, (size_t)len, 0);
	}
	return kReports / (seconds_now() - start);
}

// Sends a fixed 100-byte record with no work per report. Flags of 0 make msgsnd wait while the
// queue is full, so the reader's speed limits this rate as well.
double raw_msgsnd_rate(int queue)
{
	static struct {
		long mtype;
		char line[100];
	} record = {KIV_INFO, {0}};
	memset(record.line, 'x', sizeof record.line);
	double start = seconds_now();
	for (int i = 0; i < kReports; i++)
		msgsnd(queue, &record, sizeof record.line, 0);
	return kReports / (seconds_now() - start);
}

double read_2000_entries_ms()
{
	// Built and written before the clock starts; the timed part is opening, parsing and closing.
	std::string content;
	for (int i = 1; i <= 2000; i++)
		content += std::to_string(i) + " message text number " + std::to_string(i) + " with %d and %s\n";
	ts::TempDir dir;
	std::string path = dir.write("big.msg", content);
	constexpr int kRounds = 20;
	double start = seconds_now();
	for (int r = 0; r < kRounds; r++) {
		FILE *fp = fopen(path.c_str(), "r");
		read_msgfile(fp);	// each round refills the table; earlier entries stay allocated
		fclose(fp);
	}
	// Mean per round: 20 rounds in 0.04 s give 2 ms.
	return (seconds_now() - start) * 1000 / kRounds;
}

double lookup_last_ns()
{
	std::string content;
	for (int i = 1; i <= 2000; i++)
		content += std::to_string(i) + " text " + std::to_string(i) + "\n";
	load_program_text(content);
	constexpr int kLookups = 200000;
	// Being volatile, the sum must really be stored, which keeps the lookups from being optimised
	// away.
	volatile size_t sink = 0;
	double start = seconds_now();
	for (int i = 0; i < kLookups; i++)
		sink += strlen(kiv_getmsg(2000));
	(void)sink;
	return (seconds_now() - start) * 1e9 / kLookups;
}

}  // namespace

int main()
{
	// Exported before the first fork, so that every child inherits the setting.
	ts::KeyFile keyfile;
	keyfile.export_to_environment();
	ts::OwnedQueue reports(keyfile.path(), KIV_PROJ_REPORT);

	auto with_reader = [&](const std::function<double()> &body) {
		// The reader must run before the senders, which would otherwise block for good once the
		// queue is full.
		pid_t reader = start_reader(reports.id());
		double figure = measure_in_child(body);
		// Sent after body's child has ended, so its reports are already queued ahead. Waiting for
		// the reader then leaves the next run with an empty queue and a single reader.
		reports.send(kStopType, "stop");
		waitpid(reader, nullptr, 0);
		return figure;
	};

	double library = with_reader([] { return kiv_message_rate(1); });
	double bare = with_reader(bare_delivery_rate);
	double raw = with_reader([&] { return raw_msgsnd_rate(reports.id()); });
	double threaded = with_reader([] { return kiv_message_rate(kThreads); });
	// These two send no reports and so need no reader.
	double read_ms = measure_in_child(read_2000_entries_ms);
	double lookup_ns = measure_in_child(lookup_last_ns);

	printf("reports per second under the suite (INFO, numbered text, two conversions, reader process):\n");
	// A ratio of 0.8 means that a report through the library takes 1.25 times as long as the bare
	// calls.
	printf("  kiv_message %.0f/s, bare C loop of delivery's calls %.0f/s, ratio %.2f (goal >= 0.8)\n", library,
	       bare, library / bare);
	printf("  raw msgsnd %.0f/s; kiv_message from %d threads %.0f/s\n", raw, kThreads, threaded);
	printf("message text file of 2000 entries: read in %.2f ms; lookup of the last entry %.0f ns\n", read_ms,
	       lookup_ns);
	return 0;
}
