/*
 * libtest: the test-support library of the diagnostics suite.
 *
 * A test program calls test_init() first, reports with kiv_message() or
 * send_message(), and ends with test_end(). Every program that links the
 * library defines the four hooks declared at the end of this header.
 *
 * Process-wide state. The variables below are the library's run state. Flags
 * are ints that the library sets to -1 and clears to 0; readers test for
 * nonzero. Name texts point at 80-byte buffers of their own (at most 79
 * characters). A program may set the variables marked "before test_init"
 * before it calls test_init; the library writes the others. Those a program
 * sets are device_name (the device under test, which every report line
 * names), versionid, test_modes, quick_mode, quick_test, retry_count,
 * kmsgsiz, exec_by_kiv, msg_locale and testname_list; test_init reads them
 * and does not overwrite them, except that -e clears the quick modes and -s
 * sets exec_by_kiv. Options set by
 * test_init are written before the program starts its threads and are read
 * without a lock afterwards.
 */
#ifndef LIBTEST_H
#define LIBTEST_H

#include <nl_types.h>
#include <pthread.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LIBTEST_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define LIBTEST_SENTINEL __attribute__((sentinel))
#define LIBTEST_NORETURN __attribute__((noreturn))
#else
#define LIBTEST_PRINTF(fmt, first)
#define LIBTEST_SENTINEL
#define LIBTEST_NORETURN
#endif

/* ---- Report types: the code is also the queue type word of a report ---- */
enum {
	KIV_FATAL = 1,
	KIV_ERROR = 2,
	KIV_WARNING = 3,
	KIV_INFO = 4,
	KIV_LOGFILE = 5,
	KIV_CONSOLE = 6,
	KIV_VERBOSE = 7,
	KIV_DEBUG = 8,
	KIV_TRACE = 9,
	KIV_SPECIAL = 10,
	KIV_COMMAND = 11
};

/* Message number that selects the cause/action form of the report line. */
#define KIV_CAUSE_ACTION_MSGNO (-9999)

/* Size of a name buffer: 79 characters and the terminator. */
#define KIV_NAME_SIZE 80

/* ---- Flags and modes ---- */
extern int verbose;        /* -v: VERBOSE reports are delivered */
extern int debug;          /* -d: debug mode */
extern int trace;          /* -t: TRACE reports and trace entries are made */
extern int run_on_error;   /* -r: go on after ERROR reports up to retry_count */
extern int exec_by_kiv;    /* -s, or before test_init: runs under the suite;
                              reports go to the agent's report queue */
extern int core_file;      /* -c: fault signals keep their default action */
extern int stress_mode;    /* -e */
extern int quick_mode;     /* before test_init; cleared by -e */
extern int quick_test;     /* before test_init; cleared by -e */
extern int online;         /* -l (default -1) */
extern int offline;        /* -f */
extern int connectivity;   /* -n */
extern int test_modes;     /* before test_init: modes supported, bits
                              1 connectivity, 2 online, 4 offline (default 7) */

/* ---- Counters and numbers ---- */
extern int test_error;     /* FATAL and ERROR reports so far (under mutex_testerr) */
extern int retry_count;    /* before test_init: error limit (default 3) */
extern int pass_count;     /* -p n (default 1) */
extern int instances;      /* -i n (default 1) */
extern int which_instance; /* -w n (default 0: no instance in report lines) */
extern int trace_level;    /* depth of traced functions, 0 to 40 */
extern int test_id;        /* position in testname_list, 999 when absent */
extern int version_id;     /* number after the first '.' of versionid, else 99 */
extern int subtest_id;     /* 999; not written by the library */
extern int kmsgsiz;        /* before test_init: largest received message text
                              and size of a held report (default 1104) */
extern int msgsave_count;  /* reports held while the display is grabbed */

/* ---- Texts ---- */
extern char *test_name;    /* "unknown_test"; set by test_init */
extern char test_name_buf[KIV_NAME_SIZE];
extern char *device_name;  /* before test_init: the device under test,
                              named in every report line ("unknown_device";
                              NULL names that default too) */
extern char device_name_buf[KIV_NAME_SIZE];
extern char *func_name;    /* "unknown_function"; set before each trace call */
extern char func_name_buf[KIV_NAME_SIZE];
extern char *versionid;    /* before test_init: "unknown_version" */
extern char versionid_buf[KIV_NAME_SIZE];
extern const char *err_causes_msg;   /* " ->Probable Cause(s):" */
extern const char *err_actions_msg;  /* " =>Recommended Action(s):" */
extern const char *msg_locale;       /* before test_init: the catalogue path
                                        template added to NLSPATH,
                                        "../../locale/%L/LC_MESSAGES/%N.cat" */

/* ---- Display grab ---- */
extern int xgrab_lock;     /* the display grab is held (under mutex_xgrab) */
extern int xgrab_call;     /* a grab operation was made (under mutex_xgrab) */
extern int kivui_is_local; /* the user interface runs on this host */

/* ---- Handles and buffers ---- */
extern nl_catd kiv_catd;   /* the test's compiled catalogue, (nl_catd)-1 when not open */
extern nl_catd lib_catd;   /* the library's catalogue "libtest", (nl_catd)-1 when not open */
extern int console_sem;    /* console semaphore id, -1 when not attached */
#define KIV_MSG_BUF_SIZE 1024
extern char msg_buf[KIV_MSG_BUF_SIZE]; /* start, end and usage texts */
#define KIV_TESTNAME_LIST_SIZE 35
extern char *testname_list[KIV_TESTNAME_LIST_SIZE + 1]; /* before test_init:
                                        the known test names, null-terminated;
                                        gives test_id */

/*
 * The nine mutexes, initialised by test_init in this order and never
 * destroyed: other threads and exit handlers may still report while the
 * process ends. The only nesting: mutex_msgsave_count is taken while
 * mutex_ipcsend is held.
 */
extern pthread_mutex_t mutex_testname;      /* writing the test name */
extern pthread_mutex_t mutex_cleanup;       /* kept for programs; the library no
                                               longer takes it */
extern pthread_mutex_t mutex_testerr;       /* the increment of test_error */
extern pthread_mutex_t mutex_ipcsend;       /* one report delivery at a time */
extern pthread_mutex_t mutex_errcauses;     /* the probable-cause text */
extern pthread_mutex_t mutex_actions;       /* the recommended-action text */
extern pthread_mutex_t mutex_xgrab;         /* xgrab_lock and xgrab_call */
extern pthread_mutex_t mutex_msgsave_count; /* the held-report count */
extern pthread_mutex_t mutex_system;        /* the process-list command */

/* ---- Start-up and standard arguments ---- */
void test_init(int argc, char **argv, int (*process_args)(char *text),
	       void (*test_usage)(void), const char *test_arglist);
void process_kiv_args(int argc, char **argv, int (*process_args)(char *text),
		      void (*test_usage)(void), const char *test_arglist);
void display_usage(const char *test_arglist);
void standard_usage(const char *test_arglist);
void check_testmodes(void);

/* ---- Catalogue location ---- */
void testmsg_init(void);
void testmsg_init_libtest(void);
void set_nlspath(void);

/* ---- Message text files and lookup ---- */
void read_msgfile(FILE *fp);
void read_msgfile_libt(FILE *fp);
void skip_line(FILE *fp);
int get_number(FILE *fp, int first);
void get_text(FILE *fp);
char *kiv_getmsg(int msg_no);

/* ---- Reports ---- */
/*
 * kiv_message(exit_code, type, subtest, msg_no, ...): with msg_no 0 the first
 * variable argument is a printf format and the rest fill it; otherwise the
 * variable arguments fill the catalogue text of msg_no. The format is chosen
 * at run time, so the compiler cannot check it. A nonzero exit_code ends the
 * process after the report unless run-on-error tolerates it; the status is
 * the code's low eight bits, or 255 when those are 0 (256, say), so that a
 * nonzero code never ends the process with status 0. The same holds for
 * send_message and KIV_REPORT.
 */
void kiv_message(int exit_code, int type, const char *subtest, int msg_no, ...);
void send_message(int exit_code, int type, const char *cause_action,
		  const char *format, ...) LIBTEST_PRINTF(4, 5);
int send_ipc_msg(int type, const char *subtest, int msg_no, const char *text);
char *check_subtest(const char *subtest);
char *check_cause_action(const char *extra);

/*
 * ---- Reference formats of a program's own messages ----
 * The printf format that the program's code passes its arguments for, one per
 * message number; the message header generated from a program's .msg file
 * registers its table before test_init. A catalogue text whose conversions
 * take other argument types than the registered format is not used as a
 * format. The table is the caller's and must stay valid for the whole process;
 * a later table's entry for a number wins over an earlier one.
 */
struct kiv_msg_format {
	int msg_no;
	const char *format;
};
void kiv_register_msg_formats(const struct kiv_msg_format *table, size_t count);

/* ---- Held reports ---- */
char *save_msg(int type, const char *line);
void release_saved_msg(void);

/* ---- Function trace and cause/action texts ---- */
void trace_before(const char *info);
void trace_after(const char *info);
char *err_causes(const char *cause, ...) LIBTEST_SENTINEL;
char *err_actions(const char *causes, const char *action, ...) LIBTEST_SENTINEL;

/* ---- Receiving messages from the suite (SIGUSR2) ---- */
void receive_msgque_init(void);
void receive_message(void);
void receive_message_all(int sig);

/* ---- Test end and signals ---- */
void test_end(void) LIBTEST_NORETURN;
void finish_sig(int sig) LIBTEST_NORETURN;
void finish(void) LIBTEST_NORETURN;
void exception(int sig);
void check_coredump(void);

/* ---- Host and process utilities ---- */
int check_exe(const char *path);
void check_path(int argc, char **argv);
int xgrab_p(void);
int xgrab_v(void);
int system_kiv(const char *command);
int orv_cpu(void);
int orv_arch(void);
void check_superuser(void);
char *errmsg(int errnum);
int get_test_id(const char *name, char **list);
int get_sccs_version(const char *text);
int get_version_id(const char *text);
char *get_processors_mask(void);
long get_number_processors(void);
int n_strlen(const char *s);
int prp_avail(void);
char *get_prp(void);
int path_ok(const char *path);

/*
 * ---- Console lock and millisecond sleep ----
 * The console lock is the process's: a take while the process holds it
 * returns at once and counts, console_v gives back one take (the last one
 * frees the lock) and fails with -1, changing nothing, when the process does
 * not hold it.
 */
int init_console_sem(void);
int console_p(void);
int console_p_nowait(void);
int console_v(void);
void rm_console_sem(void);
int msleep(int ms);

/*
 * ---- Hooks that every program linking the library defines ----
 * The library calls them; none is called from a signal handler, so each may
 * report with kiv_message (with exit code 0) and take the library's locks.
 *
 * clean_up:     undoes what the test changed on the host (files it made,
 *               children, settings) and returns. Called by the thread whose
 *               report ends the process (a nonzero exit code that run-on-
 *               error does not tolerate; once however many threads report),
 *               and by the library's signal thread on hang-up or interrupt
 *               (the status is then 98); test_end does not call it. Once
 *               per process: every other thread that comes to end the
 *               process (a report, test_end, an interrupt) waits until the
 *               first has run clean_up and ended it with its status. It must
 *               not call test_end or exit; it writes nothing unless it
 *               reports.
 * process_args: called by test_init with the text of each non-empty -o
 *               option, in command-line order, before the "Started." report.
 *               Returns nonzero to accept the text, 0 to refuse it (test_init
 *               then prints the usage and ends the program with status 96).
 *               It may report why it refused; it stores what it accepted in
 *               the program's own variables.
 * test_usage:   after -u, prints the program's own usage lines behind the
 *               library's: report them as KIV_CONSOLE lines (standard error
 *               stand-alone, the console under the suite); test_init then
 *               ends the program with status 0. May be NULL in test_init.
 * msg_callback: each message the suite addresses to this process (type, the
 *               text), called on the library's receiving thread, one at a
 *               time, while the test runs on: it must not block for long,
 *               and it shares with the test's threads what it touches.
 */
void clean_up(void);
int process_args(char *text);
void test_usage(void);
void msg_callback(long type, char *text);

#ifdef __cplusplus
}
#endif

#endif
