/*
 * The test runner shared by the agent's kernel and scriptrun: reading an
 * option file (or script) into a list of tests, and running one test of the
 * list in a process group of its own under a time limit.
 *
 * Format, one test per line: blanks or tabs separate words, there is no
 * quoting, '#' starts a comment that runs to the end of the line, blank lines
 * are ignored. An optional first word "limit=SECONDS" sets the test's time
 * limit; then come the program's name (a file in the suite's bin folder) and
 * its arguments.
 */
#ifndef KIV_RUNNER_H
#define KIV_RUNNER_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	RUNNER_LINE_MAX = 4096,		/* characters of one line, its newline excluded */
	RUNNER_TESTS_MAX = 256,		/* tests in one file */
	RUNNER_ARGS_MAX = 64,		/* arguments of one test, its name excluded */
	RUNNER_LIMIT_DEFAULT_S = 300,
	RUNNER_LIMIT_MAX_S = 86400,
	RUNNER_GRACE_S = 5,		/* from the first signal to SIGKILL for a group that stays */
	RUNNER_ERR_MAX = 1024		/* a reason text, as the callers size it */
};

struct runner_test {
	unsigned limit_s;		/* time limit in seconds */
	int line;			/* line number in its file */
	int argc;			/* words: the program's name and its arguments */
	char *argv[RUNNER_ARGS_MAX + 2];	/* into words; argv[0] is the name */
	char words[RUNNER_LINE_MAX + 1];
};

struct runner_list {
	int count;
	struct runner_test tests[RUNNER_TESTS_MAX];
};

/*
 * Reads the option file at path into list; bindir is the folder in which every
 * test program must be an executable regular file. 0 when the file holds at
 * least one test and every line is valid; otherwise -1 (and an empty list)
 * with the reason, naming the file and the line where there is one, in err
 * (and the program, escaped, when the file is the suite's own: its real path
 * lies in the options or scripts folder beside bindir; or when the program is
 * a file in bindir).
 * The list is large: callers allocate it.
 */
int runner_load(const char *path, const char *bindir, struct runner_list *list,
		char *err, size_t errlen);

enum runner_end {
	RUNNER_EXITED,		/* ended by exit; status holds the exit status */
	RUNNER_SIGNALED,	/* killed by a signal; status holds its number */
	RUNNER_TIMED_OUT,	/* stopped at its time limit */
	RUNNER_STOPPED,		/* stopped because the caller asked */
	RUNNER_NOT_STARTED	/* could not be started; call and err say why */
};

struct runner_result {
	enum runner_end end;
	int status;
	int err;		/* errno of the failing call (not started) */
	const char *call;	/* the failing call (not started) */
	int left;		/* processes of its group still there after it ended by itself */
};

/* A test that runs: its process (the leader of its group) and a descriptor
 * that becomes readable when it ends. */
struct runner_proc {
	pid_t pid;
	int pidfd;
};

/*
 * Starts test t: bindir/NAME with "-s" and the test's arguments, as the leader
 * of a new process group, with the working folder bindir, the caller's
 * environment, an empty signal mask and default actions for the signals a
 * daemon changes, standard input from /dev/null and standard output and error
 * on out_fd (unchanged when out_fd is -1), and SIGKILL as its parent-death
 * signal (it dies with the thread that started it). 0 when the program runs; -1 when it
 * could not be started, with res filled in. Safe to call from a thread of a
 * threaded program.
 */
int runner_spawn(const struct runner_test *t, const char *bindir, int out_fd,
		 struct runner_proc *proc, struct runner_result *res);

/*
 * Waits for the test started by runner_spawn to end and reaps it. At its time
 * limit, or as soon as stop_fd (-1 for none) becomes readable, the test's
 * group gets SIGINT (a program of the library runs its clean_up), SIGTERM 2 s
 * later, and SIGKILL RUNNER_GRACE_S seconds after the SIGINT, each only if any
 * of the group is still there. stop_fd is only polled, never read. A test that ends by itself
 * and leaves processes in its group has them stopped the same way (SIGTERM,
 * SIGKILL after RUNNER_GRACE_S); res->left says how many there were.
 */
void runner_wait(struct runner_proc *proc, const struct runner_test *t, int stop_fd,
		 struct runner_result *res);

/* Where the output of a test goes while runner_wait_output waits: fd (the
 * read end of the pipe given to runner_spawn as out_fd, non-blocking) is
 * polled with the test, and take(arg) is called whenever it is readable; take
 * returns 0 once the pipe has reached its end (or cannot be read), and fd is
 * no longer polled. */
struct runner_output {
	int fd;
	int (*take)(void *arg);
	void *arg;
};

/* runner_wait, reading the test's output through out as it comes, also while
 * its group is being stopped. */
void runner_wait_output(struct runner_proc *proc, const struct runner_test *t, int stop_fd,
			struct runner_output *out, struct runner_result *res);

/* Nonzero when the test counts as failed: anything but an exit status of 0. */
int runner_failed(const struct runner_result *res);

/* How the test ended, as the logs say it: "ended (exit status 0)",
 * "stopped: time limit of 300 s reached", "stopped: killed by signal 9
 * (SIGKILL)", "stopped: the run was stopped", "could not start: execve: ...". */
void runner_describe(const struct runner_result *res, const struct runner_test *t,
		     char *buf, size_t len);

/* The folder of the running program (from /proc/self/exe): the suite's bin
 * folder. 0, or -1 with the reason in err. */
int runner_bin_folder(char *buf, size_t len, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
