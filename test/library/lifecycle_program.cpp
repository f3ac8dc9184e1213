// A small test program on libtest for the start-up, end and signal tests. It
// passes its command line to test_init and then does what the environment
// setting LIFECYCLE_MODE says.
#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib_locks.h"
#include "libtest.h"
#include "msg_catalog.h"
#include "test_hooks.h"

namespace {

int setting(const char *name, int fallback)
{
	const char *value = getenv(name);
	return value != nullptr ? atoi(value) : fallback;
}

void print_state()
{
	printf("v=%d r=%d c=%d d=%d s=%d t=%d e=%d quick=%d/%d modes=%d/%d/%d p=%d i=%d w=%d name=%s id=%d "
	       "version=%d\n",
	       verbose, run_on_error, core_file, debug, exec_by_kiv, trace, stress_mode, quick_mode, quick_test,
	       online, offline, connectivity, pass_count, instances, which_instance, test_name, test_id,
	       version_id);
}

void print_catalogues()
{
	const char *text = kiv_getmsg(1);
	const char *nlspath = getenv("NLSPATH");
	printf("text=%s msgfname=%s nlspath=%s test_cat=%s lib_cat=%s tables=%d/%d\n", text ? text : "(null)",
	       msgfname, nlspath ? nlspath : "(unset)", kiv_catd != (nl_catd)-1 ? "open" : "closed",
	       lib_catd != (nl_catd)-1 ? "open" : "closed", msgno, msgnoL);
}

// A real segmentation violation, on a page that may not be touched (a
// sanitizer would catch a store through a null pointer before it faults).
void touch_forbidden_page()
{
	void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	*(volatile int *)page = 1;
}

// Threads that end the process while others do (the "end_" modes).
constexpr int kEnders = 16;
pthread_barrier_t g_together;
std::atomic<int> g_rounds{0};

void start_thread(void *(*body)(void *), int i)
{
	pthread_t thread;
	if (pthread_create(&thread, nullptr, body, (void *)(intptr_t)i) != 0) {
		perror("pthread_create");
		_exit(3);
	}
	pthread_detach(thread);
}

// An ending report with exit code `code`: kiv_message from even threads,
// send_message from odd ones.
void end_with(int code, int i)
{
	if (i % 2 == 0)
		kiv_message(code, KIV_ERROR, nullptr, 0, "ending %d", i);
	else
		send_message(code, KIV_ERROR, nullptr, "ending %d", i);
}

void *end_together(void *arg)
{
	pthread_barrier_wait(&g_together);
	end_with(93, (int)(intptr_t)arg);
	return nullptr;
}

void *end_later(void *arg)
{
	end_with(92, (int)(intptr_t)arg);
	return nullptr;
}

void *test_end_together(void *)
{
	pthread_barrier_wait(&g_together);
	test_end();
}

// Reports that need both catalogues and a library lock, none delivered.
void *report_forever(void *)
{
	for (;;) {
		kiv_message(0, KIV_DEBUG, nullptr, 1);		// the program's catalogue
		kiv_message(0, KIV_DEBUG, nullptr, 301, "x");	// the library's
		err_causes("cause", (char *)nullptr);
		g_rounds.fetch_add(1);
	}
}

void test_end_at_exit()
{
	test_end();
}

void report_at_exit()
{
	kiv_message(0, KIV_INFO, nullptr, 1);
	kiv_message(0, KIV_INFO, nullptr, 0, "from an exit handler");
}

// Waits until cond holds, at most 10 s; the program fails otherwise.
void wait_for(bool (*cond)())
{
	for (int i = 0; i < 10000 && !cond(); i++) {
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
	if (!cond()) {
		fprintf(stderr, "lifecycle_program: timed out\n");
		_exit(4);
	}
}

// The first ending (91, a report that is not delivered) runs clean_up on
// another thread; once clean_up has begun, the calling thread goes on.
void first_end_elsewhere()
{
	start_thread([](void *) -> void * {
		kiv_message(91, KIV_DEBUG, nullptr, 0, "first");
		return nullptr;
	}, 0);
	wait_for([] { return hook_clean_up_calls() > 0; });
}

// Once the end has begun on another thread (its clean_up runs), forks a child
// that reports and ends through test_end, and says how the child ended: with
// its status, or "hung" when it had not ended within 3 s (it is then killed).
void fork_while_ending()
{
	wait_for([] { return hook_clean_up_calls() > 0; });
	pid_t child = fork();
	if (child == 0) {
		kiv_message(0, KIV_INFO, nullptr, 0, "report of the child");
		test_end();
	}
	int status = 0;
	pid_t got = 0;
	for (int ms = 0; ms < 3000 && (got = waitpid(child, &status, WNOHANG)) == 0; ms++) {
		struct timespec pause_1ms = {0, 1000000};
		nanosleep(&pause_1ms, nullptr);
	}
	if (got == child && WIFEXITED(status)) {
		printf("child status %d\n", WEXITSTATUS(status));
	} else {
		kill(child, SIGKILL);
		waitpid(child, nullptr, 0);
		printf("child hung\n");
	}
	fflush(stdout);
	for (;;)
		pause();
}

}  // namespace

// The program is linked with --wrap=localtime_r: HOOK_LOCALTIME_SLEEP_MS=n
// makes every conversion of local time take n ms more, so that a signal can
// come while a thread converts.
extern "C" struct tm *__real_localtime_r(const time_t *when, struct tm *out);
extern "C" struct tm *__wrap_localtime_r(const time_t *when, struct tm *out)
{
	int ms = setting("HOOK_LOCALTIME_SLEEP_MS", 0);
	struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
	while (ms > 0 && nanosleep(&pause, &pause) != 0) {
	}
	return __real_localtime_r(when, out);
}

int main(int argc, char **argv)
{
	const char *mode = getenv("LIFECYCLE_MODE");
	if (mode == nullptr)
		mode = "";
	retry_count = setting("LIFECYCLE_RETRY", retry_count);
	test_modes = setting("LIFECYCLE_TEST_MODES", test_modes);
	quick_mode = setting("LIFECYCLE_QUICK", quick_mode);
	quick_test = quick_mode;
	if (getenv("LIFECYCLE_VERSION") != nullptr)
		versionid = getenv("LIFECYCLE_VERSION");
	if (getenv("LIFECYCLE_NULL_DEVICE") != nullptr)
		device_name = nullptr;

	test_init(argc, argv, process_args, test_usage, "args");

	if (strcmp(mode, "state") == 0) {
		print_state();
		fflush(stdout);
		_exit(0);
	}
	if (strcmp(mode, "catalogues") == 0) {
		print_catalogues();
		fflush(stdout);
		_exit(0);
	}
	if (strncmp(mode, "errors:", 7) == 0) {
		for (int i = 0, n = atoi(mode + 7); i < n; i++)
			kiv_message(0, KIV_ERROR, nullptr, 0, "error %d", i + 1);
	}
	if (strcmp(mode, "report") == 0) {
		kiv_message(0, KIV_INFO, nullptr, 0, "a report");
		kiv_message(0, KIV_TRACE, nullptr, 0, "a trace");
	}
	// Two threads make ERROR reports with an exit code, together, until one
	// of them ends the process at the error limit.
	if (strcmp(mode, "errors_from_two_threads") == 0) {
		pthread_barrier_init(&g_together, nullptr, 2);
		for (int i = 0; i < 2; i++)
			start_thread([](void *arg) -> void * {
				pthread_barrier_wait(&g_together);
				for (;;)
					kiv_message(9, KIV_ERROR, nullptr, 0, "error of thread %d",
						    (int)(intptr_t)arg);
			}, i);
		for (;;)
			pause();
	}
	// Sixteen threads end the process at once, half through kiv_message,
	// half through send_message.
	if (strcmp(mode, "end_together") == 0) {
		pthread_barrier_init(&g_together, nullptr, kEnders);
		for (int i = 0; i < kEnders; i++)
			start_thread(end_together, i);
		for (;;)
			pause();
	}
	// One thread ends the process with 91; while its clean_up runs, fifteen
	// more end it with 92 and the main thread calls test_end.
	// A child forked while another thread ends the process, through a
	// report or an interrupt, ends by itself.
	if (strcmp(mode, "fork_while_reporting_ends") == 0) {
		first_end_elsewhere();
		fork_while_ending();
	}
	if (strcmp(mode, "fork_while_interrupt_ends") == 0) {
		// Another thread takes the interrupt (and waits for the end there);
		// this one goes on.
		start_thread([](void *) -> void * {
			for (;;)
				pause();
		}, 0);
		sigset_t interrupts;
		sigemptyset(&interrupts);
		sigaddset(&interrupts, SIGINT);
		pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
		kill(getpid(), SIGINT);
		fork_while_ending();
	}
	// A thread reports every 300 ms while this one, which does not take
	// SIGINT, sends the process an interrupt after 1.3 s: with slow
	// conversions of local time the interrupt comes while the reporter
	// converts its time stamp.
	if (strcmp(mode, "interrupt_while_converting") == 0) {
		sigset_t interrupts;
		sigemptyset(&interrupts);
		sigaddset(&interrupts, SIGINT);
		pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
		start_thread([](void *) -> void * {
			sigset_t taken;
			sigemptyset(&taken);
			sigaddset(&taken, SIGINT);
			pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
			for (int i = 0;; i++) {
				kiv_message(0, KIV_INFO, nullptr, 0, "tick %d", i);
				struct timespec pause = {0, 300 * 1000000L};
				nanosleep(&pause, nullptr);
			}
		}, 0);
		struct timespec before = {1, 300 * 1000000L};
		nanosleep(&before, nullptr);
		kill(getpid(), SIGINT);
		for (;;)
			pause();
	}
	// The process is sent an interrupt, which the signal thread takes.
	if (strcmp(mode, "interrupt") == 0) {
		kill(getpid(), SIGINT);
		for (;;)
			pause();
	}
	if (strcmp(mode, "end_after_first") == 0) {
		start_thread([](void *) -> void * {
			kiv_message(91, KIV_ERROR, nullptr, 0, "first");
			return nullptr;
		}, 0);
		wait_for([] { return hook_clean_up_calls() > 0; });
		for (int i = 1; i < kEnders; i++)
			start_thread(end_later, i);
		test_end();
	}
	// One thread ends the process with 91; while its clean_up runs, the
	// process is sent an interrupt.
	if (strcmp(mode, "end_then_interrupt") == 0) {
		start_thread([](void *) -> void * {
			kiv_message(91, KIV_ERROR, nullptr, 0, "first");
			return nullptr;
		}, 0);
		wait_for([] { return hook_clean_up_calls() > 0; });
		kill(getpid(), SIGINT);
		for (;;)
			pause();
	}
	// While another thread's clean_up runs, this thread's report fails to be
	// delivered (run with -s and no report queue): it waits for the end
	// holding the delivery lock.
	if (strcmp(mode, "fail_in_delivery_after_end") == 0) {
		first_end_elsewhere();
		kiv_message(0, KIV_INFO, nullptr, 0, "late report");
	}
	// While another thread's clean_up runs, this thread takes an interrupt
	// inside the delivery lock.
	if (strcmp(mode, "interrupt_in_delivery_after_end") == 0) {
		first_end_elsewhere();
		LibLock lock(LOCK_IPCSEND);
		raise(SIGINT);
	}
	// While another thread's clean_up runs, an interrupt comes (clean_up may
	// then fault: HOOK_CLEAN_UP_FAULT).
	if (strcmp(mode, "interrupt_after_end") == 0) {
		first_end_elsewhere();
		kill(getpid(), SIGINT);
		for (;;)
			pause();
	}
	// An ending report made inside the delivery lock.
	if (strcmp(mode, "end_in_delivery") == 0) {
		LibLock lock(LOCK_IPCSEND);
		kiv_message(91, KIV_ERROR, nullptr, 0, "ending");
	}
	// An exit handler that calls test_end.
	if (strcmp(mode, "test_end_at_exit") == 0)
		atexit(test_end_at_exit);
	// Four threads call test_end at once.
	if (strcmp(mode, "end_twice") == 0) {
		pthread_barrier_init(&g_together, nullptr, 4);
		for (int i = 0; i < 4; i++)
			start_thread(test_end_together, i);
		for (;;)
			pause();
	}
	// test_end while eight threads go on reporting.
	if (strcmp(mode, "end_while_reporting") == 0) {
		for (int i = 0; i < 8; i++)
			start_thread(report_forever, i);
		wait_for([] { return g_rounds.load() >= 8; });
	}
	// Reports from an exit handler, made after test_end.
	if (strcmp(mode, "report_at_exit") == 0)
		atexit(report_at_exit);
	if (strcmp(mode, "hold") == 0) {
		xgrab_lock = -1;
		kiv_message(0, KIV_INFO, nullptr, 0, "held A");
		kiv_message(0, KIV_INFO, nullptr, 0, "held B");
	}
	if (strcmp(mode, "wait") == 0) {
		printf("ready\n");
		fflush(stdout);
		for (;;)
			pause();
	}
	// Interrupts just before the end and just before a report: the end and
	// the report never come.
	if (strcmp(mode, "interrupt_then_end") == 0)
		kill(getpid(), SIGINT);
	if (strcmp(mode, "raise_then_report") == 0) {
		raise(SIGINT);
		kiv_message(0, KIV_INFO, nullptr, 0, "after the interrupt");
	}
	if (strcmp(mode, "thread_interrupts_then_reports") == 0) {
		// The main thread leaves interrupts to the other thread, which
		// sends one to the process.
		sigset_t interrupts;
		sigemptyset(&interrupts);
		sigaddset(&interrupts, SIGINT);
		pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
		pthread_t thread;
		pthread_create(
			&thread, nullptr,
			[](void *) -> void * {
				sigset_t open;
				sigemptyset(&open);
				sigaddset(&open, SIGINT);
				pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
				kill(getpid(), SIGINT);
				kiv_message(0, KIV_INFO, nullptr, 0, "after the interrupt");
				return nullptr;
			},
			nullptr);
		pthread_join(thread, nullptr);
	}
	if (strcmp(mode, "interrupt_in_delivery") == 0) {
		LibLock lock(LOCK_IPCSEND);
		raise(SIGINT);
	}
	if (strcmp(mode, "segv") == 0)
		touch_forbidden_page();
	if (strcmp(mode, "segv_in_delivery") == 0) {
		// A fault while this thread holds the delivery lock.
		LibLock lock(LOCK_IPCSEND);
		touch_forbidden_page();
	}
	test_end();
}
