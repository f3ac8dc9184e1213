// Process chores: where the program lies, shell commands from a program with
// several threads, and the super-user check.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fork_child.h"
#include "libtest.h"
#include "platform.h"
#include "process_end.h"
#include "self_exe.h"

namespace {

// PATH entries may be separated by any of these, in runs.
const char kPathSeparators[] = ": ,\n";
// Room for a PATH entry, "/" and the program name.
constexpr size_t kComposeSize = 200;
const char kShell[] = "/bin/sh";
// Exit status of a shell child whose program failed to start.
constexpr int kExitNoShell = 127;

// The working directory changes where it can; where it cannot, it stays, and
// nobody is told.
void change_dir(const char *dir)
{
	if (chdir(dir) != 0)
		return;
}

// In secure execution argv[0] and PATH are the invoker's, not the program's:
// the running executable itself says where the program lies.
void change_to_own_folder()
{
	char folder[PATH_MAX];
	char err[PATH_MAX + 64];
	if (host_self_exe(nullptr, 0, folder, sizeof folder, err, sizeof err) != 0)
		return;
	change_dir(folder);
}

// Changes to the first PATH entry that holds an executable named program.
void change_to_path_entry(const char *program)
{
	const char *path = secure_getenv("PATH");
	if (path == nullptr)
		return;
	size_t len = strlen(path);
	char *entries = (char *)malloc(len + 2);
	if (entries == nullptr)
		return;
	memcpy(entries, path, len + 1);

	char *save = nullptr;
	for (char *entry = strtok_r(entries, kPathSeparators, &save); entry != nullptr;
	     entry = strtok_r(nullptr, kPathSeparators, &save)) {
		char candidate[kComposeSize];
		int n = snprintf(candidate, sizeof candidate, "%s/%s", entry, program);
		// A cut name would be some other file: an entry that does not fit
		// is passed over.
		if (n < 0 || (size_t)n >= sizeof candidate)
			continue;
		if (check_exe(candidate) == 0) {
			change_dir(entry);
			break;
		}
	}
	free(entries);
}

// SIGINT and SIGQUIT are ignored while any thread waits in system_kiv; the
// first waiter keeps the former actions and the last one puts them back, so
// that callers on several threads cannot leave them ignored.
//
// Fork takes the lock first and gives it back in parent and child. A fork is
// not one moment for the threads that go on meanwhile: a child could get the
// signals' actions from before a waiter's change and the memory from after it
// (the ignored actions without the waiter that would put them back, or kept
// actions not yet written). The lock is held only for the changes, with every
// signal blocked, so that no handler of this thread forks or is kept waiting
// for the end of the process while it holds it.
pthread_mutex_t interrupts_lock = PTHREAD_MUTEX_INITIALIZER;
int interrupt_waiters = 0;
struct sigaction saved_sigint;
struct sigaction saved_sigquit;

void take_for_fork()
{
	pthread_mutex_lock(&interrupts_lock);
}

void give_back_after_fork()
{
	pthread_mutex_unlock(&interrupts_lock);
}

struct ForkHandlers {
	ForkHandlers() { pthread_atfork(take_for_fork, give_back_after_fork, give_back_after_fork); }
} g_fork_handlers;

// Takes the lock with every signal blocked; *old gets the thread's mask.
void lock_interrupts(sigset_t *old)
{
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, old);
	pthread_mutex_lock(&interrupts_lock);
}

void unlock_interrupts(const sigset_t *old)
{
	pthread_mutex_unlock(&interrupts_lock);
	pthread_sigmask(SIG_SETMASK, old, nullptr);
}

// 0, or -1 when the signals could not be ignored (nothing is left changed).
int ignore_interrupts()
{
	int rc = 0;
	sigset_t old_mask;
	lock_interrupts(&old_mask);
	if (interrupt_waiters == 0) {
		struct sigaction ignore = {};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		if (sigaction(SIGINT, &ignore, &saved_sigint) != 0) {
			rc = -1;
		} else if (sigaction(SIGQUIT, &ignore, &saved_sigquit) != 0) {
			sigaction(SIGINT, &saved_sigint, nullptr);
			rc = -1;
		}
	}
	if (rc == 0)
		interrupt_waiters++;
	unlock_interrupts(&old_mask);
	return rc;
}

void restore_interrupts()
{
	sigset_t old_mask;
	lock_interrupts(&old_mask);
	if (interrupt_waiters == 1) {
		sigaction(SIGINT, &saved_sigint, nullptr);
		sigaction(SIGQUIT, &saved_sigquit, nullptr);
	}
	interrupt_waiters--;
	unlock_interrupts(&old_mask);
}

}  // namespace

void system_waits_reset_in_child()
{
	// The waiters are the parent's threads, which the child does not have:
	// what they ignored is put back, and the child's own first system_kiv
	// ignores the signals afresh. The fork held the lock, so no waiter was
	// in the middle of a change. Only plain reads and sigaction: the child
	// of a threaded program may run only async-signal-safe calls.
	if (interrupt_waiters > 0) {
		sigaction(SIGINT, &saved_sigint, nullptr);
		sigaction(SIGQUIT, &saved_sigquit, nullptr);
	}
	interrupt_waiters = 0;
}

extern "C" int check_exe(const char *path)
{
	struct stat st;
	if (path == nullptr || stat(path, &st) != 0)
		return -1;
	if (st.st_size == 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
		return -1;
	return 0;
}

extern "C" void check_path(int argc, char **argv)
{
	(void)argc;
	if (argv == nullptr || argv[0] == nullptr)
		return;
	bool secure = getauxval(AT_SECURE) != 0;

	char *slash = strrchr(argv[0], '/');
	if (slash != nullptr)
		*slash = '\0';
	if (secure) {
		change_to_own_folder();
		return;
	}
	if (slash != nullptr) {
		// argv[0] now names the program's directory.
		change_dir(argv[0]);
		return;
	}
	if (check_exe(argv[0]) == 0)
		return;
	change_to_path_entry(argv[0]);
}

extern "C" int system_kiv(const char *command)
{
	if (command == nullptr)
		return -1;
	// Made before the fork: the child of a threaded program runs only
	// async-signal-safe calls until it executes the shell.
	char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
			      const_cast<char *>(command), nullptr};
	pid_t pid = platform_fork1();
	if (pid == 0) {
		platform_child_signal_defaults();
		execv(kShell, args);
		_exit(kExitNoShell);
	}
	if (pid == -1)
		return -1;

	// The child is reaped even when the signals cannot be ignored.
	int ignored = ignore_interrupts();
	int status = 0;
	pid_t got;
	do
		got = waitpid(pid, &status, 0);
	while (got == -1 && errno == EINTR);
	if (ignored == 0)
		restore_interrupts();
	if (ignored != 0 || got == -1)
		return -1;
	return status;
}

extern "C" void check_superuser(void)
{
	if (geteuid() == 0)
		return;
	fputs("ERROR: Must be super-user.\n", stdout);
	lib_exit(1);
}
