/*
 * The forwarder's bounded buffer: a ring of slots that the report reader, the
 * agent's log and the test output put messages into (forward_run to
 * forward_test_output, syslog_forward.h), and that the forwarding thread
 * sends from. Producers fill only free slots; the filled ones are the
 * thread's until it hands them back. `lock` guards the ring, its counters,
 * the note and the context below (in_forwarder is per thread, and the
 * report reader's gathering is its alone); `wake` tells the thread of new
 * messages and of the stop.
 */
#ifndef DIAGMOND_FORWARD_BUFFER_H
#define DIAGMOND_FORWARD_BUFFER_H

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "report_fields.h"
#include "report_reader.h"
#include "run_id.h"

namespace forward {

/* What the drain path hands over: copies, taken apart by the thread. */
struct slot {
	struct timespec when;
	int type;			/* 0: an agent line; kOutput: a test's output */
	pid_t step_pid;
	char run_id[RUN_ID_SIZE];
	char step[REPORT_NAME_MAX + 1];
	char text[2048];		/* a longer agent line is cut in its message */
	size_t text_len;
};

/* The slot type of a line that a test printed (report types are 1 and up). */
constexpr int kOutput = -1;

/* Set in the forwarding thread: the lines it logs are not forwarded. */
extern thread_local bool in_forwarder;

extern pthread_mutex_t lock;
extern pthread_cond_t wake;
extern slot *ring;
extern unsigned capacity;
extern unsigned head, count;
extern bool running;
extern bool stopping;
extern bool asleep;		/* the thread waits for the next message, untimed */
extern unsigned wake_at;	/* messages that wake a thread that waits, timed */
extern unsigned long dropped_total;
extern unsigned long dropped_logged;	/* of dropped_total, already written to the log */
/* The forwarder's own lines of dropped messages, told to syslog too: they
 * are not put while the thread logs them (that would be the thread calling
 * into itself), but into the ring afterwards, once it has room. One note at
 * most waits; a later count while it waits is added to it. */
extern char note[256];
extern size_t note_len;
extern unsigned long note_dropped;
/* The agent's lines logged before the forwarder is up (or it is known that
 * it will not be): a few kept, with their time, for forward_start to put
 * first into the ring; the rest counted. */
constexpr unsigned kEarlyLines = 16;
extern slot early[kEarlyLines];
extern unsigned early_count;
extern unsigned long early_dropped;
extern bool early_over;		/* forward_start took them, or forwarding is off */
/* What the kernel said last: the run and the step that goes. */
struct step_context {
	char run_id[RUN_ID_SIZE];
	char step[REPORT_NAME_MAX + 1];
	pid_t step_pid;
};
extern struct step_context context;

}  // namespace forward

#endif
