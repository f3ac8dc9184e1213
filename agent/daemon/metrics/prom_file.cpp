#include "prom_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_config.h"
#include "agent_log.h"
#include "launcher_name.h"
#include "prom_label.h"
#include "prom_previous.h"
#include "results/report_parse.h"
#include "safe_files.h"
#include "test_table.h"

namespace {

const char kTmpName[] = "kiv.prom.tmp";
constexpr int kTypes = 12;	// codes 1..11 and one for every other code
// 512 tests with names of 80 bytes that are all escaped, and room to spare.
constexpr size_t kFileMax = 1024 * 1024;

// Guards everything below; the file is written under it too, so two writers
// never share the temporary file.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int dir_fd = -1;
char folder_path[PATH_MAX];
unsigned long (*dropped_source)(void);
bool run_active;
bool have_last_run;
bool last_run_passed;
double last_run_end;
double last_run_seconds;
unsigned long reports_by_type[kTypes];
struct test_table table;

// Text appended to a fixed buffer. Once `full` is set it stays set, so a piece that did not fit
// spoils the whole text even if later, shorter ones fit.
struct text_buf {
	char *p;
	size_t size;
	size_t len;
	bool full;

	__attribute__((format(printf, 2, 3))) void addf(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(p + len, size - len, fmt, ap);
		va_end(ap);
		// vsnprintf returns the length it wanted, without the terminator: with 10 bytes left, 9
		// characters fit and 10 do not.
		if (n < 0 || (size_t)n >= size - len)
			full = true;
		else
			len += (size_t)n;
	}
};

void family(text_buf *b, const char *name, const char *type, const char *help)
{
	b->addf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void render(text_buf *b)
{
	if (have_last_run) {
		family(b, "kiv_last_run_end_timestamp_seconds", "gauge", "When the last run ended (Unix time).");
		b->addf("kiv_last_run_end_timestamp_seconds %.6f\n", last_run_end);
		family(b, "kiv_last_run_success", "gauge",
		       "1 when the last run had no failed test and no error report, else 0.");
		b->addf("kiv_last_run_success %d\n", last_run_passed ? 1 : 0);
		family(b, "kiv_last_run_duration_seconds", "gauge", "How long the last run took.");
		b->addf("kiv_last_run_duration_seconds %.6f\n", last_run_seconds);
	}
	family(b, "kiv_run_active", "gauge", "1 while a run goes.");
	b->addf("kiv_run_active %d\n", run_active ? 1 : 0);

	char label[PROM_LABEL_MAX + 1];
	family(b, "kiv_test_last_success", "gauge", "1 when the test's last run passed, else 0.");
	const struct test_series *tests = table.rows;
	for (int i = 0; i < table.count; i++)
		if (tests[i].ran) {
			prom_label_put(tests[i].name, label, sizeof label);
			b->addf("kiv_test_last_success{test=\"%s\"} %d\n", label, tests[i].last_passed ? 1 : 0);
		}
	family(b, "kiv_test_last_duration_seconds", "gauge", "How long the test's last run took.");
	for (int i = 0; i < table.count; i++)
		if (tests[i].ran) {
			prom_label_put(tests[i].name, label, sizeof label);
			b->addf("kiv_test_last_duration_seconds{test=\"%s\"} %.6f\n", label, tests[i].last_seconds);
		}
	family(b, "kiv_test_errors_total", "counter", "ERROR and FATAL reports of the test.");
	for (int i = 0; i < table.count; i++) {
		if (tests[i].carried)
			continue;
		prom_label_put(tests[i].name, label, sizeof label);
		b->addf("kiv_test_errors_total{test=\"%s\"} %lu\n", label, tests[i].errors);
	}
	family(b, "kiv_test_runs_total", "counter", "Runs of the test.");
	for (int i = 0; i < table.count; i++) {
		if (tests[i].carried)
			continue;
		prom_label_put(tests[i].name, label, sizeof label);
		b->addf("kiv_test_runs_total{test=\"%s\"} %lu\n", label, tests[i].runs);
	}
	family(b, "kiv_reports_total", "counter", "Reports received, by report type.");
	for (int t = 1; t < kTypes; t++)
		b->addf("kiv_reports_total{type=\"%s\"} %lu\n", report_type_name(t), reports_by_type[t]);
	b->addf("kiv_reports_total{type=\"%s\"} %lu\n", report_type_name(0), reports_by_type[0]);
	family(b, "kiv_forward_dropped_total", "counter", "Syslog messages dropped (socket down or full).");
	b->addf("kiv_forward_dropped_total %lu\n", dropped_source != nullptr ? dropped_source() : 0UL);
}

int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t done = write(fd, p, n);
		if (done == -1 && errno == EINTR)
			continue;
		// A write of 0 bytes counts as a failure too, or the loop might never end.
		if (done <= 0)
			return -1;
		p += done;
		n -= (size_t)done;
	}
	return 0;
}

// Removes a temporary file left by an earlier write, when it is ours: a
// regular file owned by root. Anything else stays, and the write fails.
void remove_stale_tmp()
{
	struct stat st;
	if (fstatat(dir_fd, kTmpName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
	    st.st_uid == 0)
		unlinkat(dir_fd, kTmpName, 0);
}

// The folder is found again by its path for every write: one that was moved
// away and replaced (or removed and made again) gets the file, not the old
// one wherever it went. When it cannot be opened the write fails, saying why.
bool refind_folder()
{
	char err[PATH_MAX + 128];
	if (safe_folder_refind(folder_path, agent_config_open_folder, &dir_fd, err, sizeof err) == -1) {
		agent_log("metrics: %s not written: %s", METRICS_FILE_NAME, err);
		return false;
	}
	return true;
}

// Called with the lock held.
void write_locked()
{
	if (dir_fd == -1 || !refind_folder())
		return;
	static char text[kFileMax];
	text_buf b = {text, sizeof text, 0, false};
	render(&b);
	if (b.full) {
		agent_log("metrics: %s/%s not written: longer than %zu bytes", folder_path, METRICS_FILE_NAME,
			  kFileMax);
		return;
	}
	remove_stale_tmp();
	int fd = openat(dir_fd, kTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd == -1) {
		agent_log("metrics: open %s/%s: %s", folder_path, kTmpName, strerror(errno));
		return;
	}
	int rc = write_all(fd, text, b.len);
	int write_err = errno;
	if (rc == 0 && fsync(fd) == -1) {
		rc = -1;
		write_err = errno;
	}
	if (close(fd) == -1 && rc == 0) {
		rc = -1;
		write_err = errno;
	}
	if (rc == 0 && renameat(dir_fd, kTmpName, dir_fd, METRICS_FILE_NAME) == -1) {
		rc = -1;
		write_err = errno;
	}
	if (rc == -1) {
		agent_log("metrics: %s/%s not written: %s", folder_path, METRICS_FILE_NAME, strerror(write_err));
		unlinkat(dir_fd, kTmpName, 0);
	}
}

double now_unix()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The last run that an earlier agent's file shows stays the last run; a run
// that went when that agent ended was cut off by its end, and is now the
// last run, failed (how long it took is not known: 0). Each test's last
// success and duration stay too; its counters start at 0. Called with the
// lock held.
void take_over_previous()
{
	prom_previous prev;
	prom_previous_read(dir_fd, METRICS_FILE_NAME, &prev);
	for (int i = 0; i < prev.test_count; i++) {
		test_series *t = test_table_carry(&table, prev.tests[i].name);
		if (t == nullptr)
			break;
		t->ran = true;
		t->last_passed = prev.tests[i].passed != 0;
		t->last_seconds = prev.tests[i].seconds;
	}
	prom_previous_free(&prev);
	if (prev.run_active) {
		have_last_run = true;
		last_run_passed = false;
		last_run_end = now_unix();
		last_run_seconds = 0;
	} else if (prev.have_last_run) {
		have_last_run = true;
		last_run_passed = prev.last_run_passed != 0;
		last_run_end = prev.last_run_end;
		last_run_seconds = prev.last_run_seconds;
	}
}

}  // namespace

int metrics_start(const char *folder, char *err, size_t errlen)
{
	if (snprintf(folder_path, sizeof folder_path, "%s", folder) >= (int)sizeof folder_path) {
		snprintf(err, errlen, "metrics folder path too long: %s", folder);
		return -1;
	}
	int fd = agent_config_open_folder(folder, err, errlen);
	if (fd == -1)
		return -1;
	if (test_table_init(&table) == -1) {
		snprintf(err, errlen, "calloc (metrics): %s", strerror(errno));
		close(fd);
		return -1;
	}
	pthread_mutex_lock(&lock);
	dir_fd = fd;
	take_over_previous();
	write_locked();
	pthread_mutex_unlock(&lock);
	return 0;
}

void metrics_count_report(int type, const char *test)
{
	pthread_mutex_lock(&lock);
	if (dir_fd != -1) {
		reports_by_type[type >= 1 && type < kTypes ? type : 0]++;
		if (test != nullptr) {
			test_series *t = strcmp(test, LAUNCHER_NAME) == 0 ? test_table_update(&table, test)
									   : test_table_counted(&table, test);
			if (t != nullptr)
				t->errors++;
		}
	}
	pthread_mutex_unlock(&lock);
}

void metrics_run_started(void)
{
	pthread_mutex_lock(&lock);
	run_active = true;
	write_locked();
	pthread_mutex_unlock(&lock);
}

void metrics_test_starting(const char *test)
{
	pthread_mutex_lock(&lock);
	if (dir_fd != -1)
		test_table_update(&table, test);
	pthread_mutex_unlock(&lock);
}

void metrics_test_ended(const char *test, int passed, double seconds)
{
	pthread_mutex_lock(&lock);
	if (dir_fd != -1) {
		test_series *t = test_table_update(&table, test);
		if (t != nullptr) {
			t->ran = true;
			t->last_passed = passed != 0;
			t->last_seconds = seconds;
			t->runs++;
		}
		write_locked();
	}
	pthread_mutex_unlock(&lock);
}

void metrics_run_ended(int passed, double seconds)
{
	pthread_mutex_lock(&lock);
	run_active = false;
	have_last_run = true;
	last_run_passed = passed != 0;
	// Wall-clock time, as the exported value is a Unix timestamp; the duration comes from the
	// caller.
	last_run_end = now_unix();
	last_run_seconds = seconds;
	write_locked();
	pthread_mutex_unlock(&lock);
}

void metrics_set_dropped_source(unsigned long (*dropped)(void))
{
	pthread_mutex_lock(&lock);
	dropped_source = dropped;
	pthread_mutex_unlock(&lock);
}

void metrics_write(void)
{
	pthread_mutex_lock(&lock);
	write_locked();
	pthread_mutex_unlock(&lock);
}

void metrics_stop(void)
{
	pthread_mutex_lock(&lock);
	// The last write needs the folder still open, so it comes before the close; setting -1 then
	// turns later calls into no-ops for the file.
	write_locked();
	if (dir_fd != -1)
		close(dir_fd);
	dir_fd = -1;
	pthread_mutex_unlock(&lock);
}
