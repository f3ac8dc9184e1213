// A small test program on libtest for the start-up, end and signal tests. It
// passes its command line to test_init and then does what the environment
// setting LIFECYCLE_MODE says.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib_locks.h"
#include "libtest.h"
#include "msg_catalog.h"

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

}  // namespace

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
