#include "signal_relay.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "fork_child.h"
#include "lib_locks.h"
#include "libtest.h"
#include "platform.h"
#include "process_end.h"

namespace {

// What a handler tells the signal thread.
struct RelayRecord {
	int sig;
	unsigned held_locks;	// library locks the receiving thread held
	bool owned_end;		// the receiving thread was ending the process
};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_start_result{-1};

// The process whose library threads serve the relay; a child made by fork
// has none. The handler asks the kernel; a report, which comes far more
// often, reads the flag that fork sets in the child.
std::atomic<pid_t> g_owner_pid{0};
std::atomic<bool> g_forked_child{false};
std::atomic<int> g_usr2_fd{-1};
// Starts the receiving thread; the signal thread calls it when the first
// SIGUSR2 comes, so that a run which is never sent a message has one library
// thread only.
std::atomic<void (*)()> g_start_receiver{nullptr};
thread_local bool t_is_signal_thread = false;
// Set in the library's own threads (the signal thread and the receiving
// thread), which block the program's signals.
thread_local bool t_is_library_thread = false;
// The signal mask of the program's thread that started the library's first
// thread: a child forked by a library thread gets it back.
sigset_t g_program_mask;
// Guards the start of the signal thread (signal_thread_started).
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;

// The record that only makes the signal thread look again at what it serves.
constexpr int kRelook = 0;

// The end of the run by an interrupt: open, held by test_end (SIGINT is then
// no longer acted on), or the signal (SIGINT or SIGHUP) that ends the run.
// The first of test_end and an interrupt to get here decides.
constexpr int kOpen = 0;
constexpr int kHeld = -1;
std::atomic<int> g_interrupt{kOpen};

bool is_interrupt(int sig)
{
	return sig == SIGINT || sig == SIGHUP;
}

// The signal thread ends the process; the calling thread takes no further
// part in the run.
[[noreturn]] void wait_for_the_end()
{
	lib_end_park();
}

// Records an interrupt: true when it ends the run and the signal thread must
// be told, false when SIGINT is held or another interrupt came first.
bool claim_interrupt(int sig)
{
	int expected = kOpen;
	if (g_interrupt.compare_exchange_strong(expected, sig))
		return true;
	// Hang-up is not held by test_end.
	if (expected == kHeld && sig == SIGHUP)
		return g_interrupt.compare_exchange_strong(expected, sig);
	return false;
}

bool is_fault(int sig)
{
	return sig == SIGILL || sig == SIGBUS || sig == SIGSEGV;
}

// The signal's default action, taken as soon as the handler returns.
void default_action(int sig)
{
	signal(sig, SIG_DFL);
	raise(sig);
}

void relay_handler(int sig)
{
	int saved_errno = errno;
	if (getpid() != g_owner_pid.load(std::memory_order_relaxed)) {
		if (sig != SIGUSR2)
			default_action(sig);
	} else if (sig == SIGUSR2) {
		uint64_t one = 1;
		if (write(g_usr2_fd.load(std::memory_order_relaxed), &one, sizeof one) < 0) {
			// The counter is already high: the receiving thread is awake.
		}
	} else if (is_interrupt(sig)) {
		int state = g_interrupt.load();
		if (lib_end_owned()) {
			// This thread is ending the process already; that ending
			// goes on.
		} else if (state == kHeld && sig == SIGINT) {
			// Held for good by test_end.
		} else if (claim_interrupt(sig)) {
			RelayRecord record = {sig, lib_locks_held(), false};
			if (write(g_pipe[1], &record, sizeof record) != (ssize_t)sizeof record)
				default_action(sig);
			else
				wait_for_the_end();	// the run goes no further on this thread
		} else if (g_interrupt.load() > 0) {
			wait_for_the_end();	// an earlier interrupt ends the run
		}
	} else if (is_fault(sig) && t_is_signal_thread) {
		// The thread that would report it is the one that faulted.
		default_action(sig);
	} else {
		RelayRecord record = {sig, lib_locks_held(), lib_end_owned()};
		if (write(g_pipe[1], &record, sizeof record) != (ssize_t)sizeof record) {
			default_action(sig);
		} else if (is_fault(sig)) {
			// Returning would run the faulting instruction again; the signal
			// thread reports and ends the process.
			for (;;)
				pause();
		}
	}
	errno = saved_errno;
}

// Waits until a record can be read from the pipe. Until the receiving thread
// runs, the first SIGUSR2 (a count on the eventfd, left there for that
// thread to read) starts it.
bool wait_for_record()
{
	for (;;) {
		void (*start_receiver)() = g_start_receiver.load();
		struct pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {g_usr2_fd.load(), POLLIN, 0}};
		nfds_t count = start_receiver != nullptr && fds[1].fd >= 0 ? 2 : 1;
		if (poll(fds, count, -1) < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (count == 2 && (fds[1].revents & POLLIN) != 0 &&
		    g_start_receiver.compare_exchange_strong(start_receiver, nullptr))
			start_receiver();
		if ((fds[0].revents & (POLLIN | POLLHUP)) != 0)
			return true;
	}
}

void *signal_thread_main(void *)
{
	t_is_signal_thread = true;
	t_is_library_thread = true;
	for (;;) {
		if (!wait_for_record())
			return nullptr;
		RelayRecord record;
		ssize_t got = read(g_pipe[0], &record, sizeof record);
		if (got < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (got != (ssize_t)sizeof record)
			return nullptr;
		if (record.sig == kRelook)
			continue;
		// The thread that received the signal waits in its handler,
		// perhaps holding library locks: the reports that follow do not
		// wait on them.
		lib_locks_adopt(record.held_locks);
		// A fault of the thread that was ending the process: this thread
		// ends it in its place (clean_up, begun there, does not run again).
		if (record.owned_end)
			lib_end_adopt();
		if (is_fault(record.sig)) {
			exception(record.sig);
			lib_exit(100 + record.sig);
		}
		// Another thread is ending the process already: its ending goes
		// on, and this thread stays to report a fault taken in it. The
		// interrupted thread's locks are never given back.
		int claimed = lib_end_try_claim();
		if (claimed < 0) {
			lib_end_park_locks(lib_locks_held());
			continue;
		}
		lib_finish_interrupted(claimed > 0);
	}
}

void note_forked_child()
{
	g_forked_child.store(true);
	// An interrupt that was ending the parent is the parent's: the child,
	// which has no signal thread to end it, would wait for that end for
	// ever. SIGINT held by test_end stays held.
	if (g_interrupt.load() > 0)
		g_interrupt.store(kOpen);
}

int start_signal_thread()
{
	// Neither end blocks: the handler must never wait, and the signal thread
	// reads only what poll has shown.
	if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		return -1;
	int rc = relay_start_thread(signal_thread_main);
	if (rc != 0) {
		close(g_pipe[0]);
		close(g_pipe[1]);
		g_pipe[0] = g_pipe[1] = -1;
		errno = rc;
		return -1;
	}
	g_owner_pid.store(getpid());
	return 0;
}

// With g_start_lock held: starts the signal thread unless it runs (see
// signal_thread_started).
int start_locked(bool *started_now)
{
	static bool fork_noted = false;
	if (started_now != nullptr)
		*started_now = false;
	if (g_forked_child.load() && g_start_result.load() == 0) {
		close(g_pipe[0]);
		close(g_pipe[1]);
		g_pipe[0] = g_pipe[1] = -1;
		g_start_result.store(-1);
		g_interrupt.store(kOpen);
	}
	if (g_start_result.load() == 0)
		return 0;
	if (start_signal_thread() != 0)
		return -1;
	if (!fork_noted)
		fork_noted = pthread_atfork(nullptr, nullptr, note_forked_child) == 0;
	g_forked_child.store(false);
	g_start_result.store(0);
	if (started_now != nullptr)
		*started_now = true;
	return 0;
}

// Starts the signal thread of this process unless it runs: 0 when it runs.
// started_now tells whether this call started it. A child made by fork has
// none of its parent's threads and starts its own.
int signal_thread_started(bool *started_now = nullptr)
{
	pthread_mutex_lock(&g_start_lock);
	int rc = start_locked(started_now);
	pthread_mutex_unlock(&g_start_lock);
	return rc;
}

}  // namespace

void relay_reset_in_child()
{
	pthread_mutex_init(&g_start_lock, nullptr);
	// A child forked on a library thread (clean_up on the signal thread,
	// msg_callback on the receiving thread) is an ordinary process of the
	// program's: it takes its signals again.
	if (t_is_library_thread) {
		pthread_sigmask(SIG_SETMASK, &g_program_mask, nullptr);
		t_is_library_thread = false;
		t_is_signal_thread = false;
	}
}

int relay_start_thread(void *(*thread_main)(void *))
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	// The thread starts with every signal blocked, so that none reaches it
	// before it is ready.
	sigset_t all;
	sigfillset(&all);
	// Only a program's thread starts the first one (the signal thread
	// starts the receiving thread).
	if (!t_is_library_thread)
		pthread_sigmask(SIG_BLOCK, nullptr, &g_program_mask);
	int rc = pthread_attr_setsigmask_np(&attr, &all);
	pthread_t thread;
	if (rc == 0)
		rc = pthread_create(&thread, &attr, thread_main, nullptr);
	pthread_attr_destroy(&attr);
	return rc;
}

int relay_install(int sig)
{
	if (signal_thread_started() != 0)
		return -1;
	return platform_sigset(sig, relay_handler);
}

void relay_hold_sigint()
{
	// A SIGINT already sent to the process and not yet taken by a thread
	// came before the end began.
	relay_stop_if_interrupted();
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	int expected = kOpen;
	if (!g_interrupt.compare_exchange_strong(expected, kHeld) && expected > 0 && !t_is_signal_thread &&
	    !lib_end_owned())
		wait_for_the_end();
}

void relay_stop_if_interrupted()
{
	// The signal thread's own reports (clean_up's), those of the thread
	// that is ending the process (which the signal thread waits for), a
	// child made by fork, and a report made inside the delivery of another
	// go on.
	if (t_is_signal_thread || lib_end_owned() || lib_locks_held() != 0 ||
	    g_owner_pid.load(std::memory_order_relaxed) == 0 || g_forked_child.load(std::memory_order_relaxed))
		return;
	int state = g_interrupt.load();
	if (state > 0)
		wait_for_the_end();
	if (state == kHeld)
		return;
	sigset_t pending;
	if (sigpending(&pending) != 0 || (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGHUP)))
		return;
	// An interrupt sent to the process that no thread has taken yet: this
	// thread takes it now if it can (a change of its mask makes the kernel
	// deliver it here), else the thread that takes it records it shortly.
	sigset_t interrupts, old;
	sigemptyset(&interrupts);
	sigaddset(&interrupts, SIGINT);
	sigaddset(&interrupts, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &interrupts, &old);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	for (int tries = 0; tries < 1000; tries++) {
		state = g_interrupt.load();
		if (state > 0)
			wait_for_the_end();
		if (state == kHeld || sigpending(&pending) != 0 ||
		    (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGHUP)))
			break;
		struct timespec pause_1ms = {0, 1000 * 1000};
		nanosleep(&pause_1ms, nullptr);
	}
	// Taken by a thread that is about to record it.
	if (g_interrupt.load() > 0)
		wait_for_the_end();
}

int relay_install_usr2(int wake_fd, void (*start_receiver)())
{
	g_usr2_fd.store(wake_fd);
	g_start_receiver.store(start_receiver);
	bool started_now;
	if (signal_thread_started(&started_now) != 0)
		return -1;
	// A signal thread started before waits on the pipe alone.
	RelayRecord relook = {kRelook, 0, false};
	if (!started_now && write(g_pipe[1], &relook, sizeof relook) != (ssize_t)sizeof relook)
		return -1;
	return platform_sigset(SIGUSR2, relay_handler);
}

void relay_library_thread_mask(bool faults_open)
{
	t_is_library_thread = true;
	sigset_t set;
	sigfillset(&set);
	if (faults_open) {
		sigdelset(&set, SIGILL);
		sigdelset(&set, SIGBUS);
		sigdelset(&set, SIGSEGV);
		sigdelset(&set, SIGFPE);
	}
	pthread_sigmask(SIG_SETMASK, &set, nullptr);
}
