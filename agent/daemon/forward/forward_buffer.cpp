#include "forward_buffer.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "syslog_forward.h"

namespace forward {

static_assert(sizeof(((slot *)nullptr)->text) >= REPORT_TEXT_MAX, "a report fits a slot");

thread_local bool in_forwarder;

// Guards the ring and the counters; `wake` tells the thread of new messages
// and of the stop.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;
slot *ring;
unsigned capacity;
unsigned head, count;
bool running;
bool stopping;
bool asleep;		// the thread waits for the next message, untimed
unsigned wake_at;	// messages that wake a thread that waits, timed
unsigned long dropped_total;
unsigned long dropped_logged;	// of dropped_total, already written to the log
// The forwarder's own lines of dropped messages, told to syslog too: they
// are not put while the thread logs them (that would be the thread calling
// into itself), but into the ring afterwards, once it has room. One note at
// most waits; a later count while it waits is added to it.
char note[256];
size_t note_len;
unsigned long note_dropped;
// The agent's lines logged before the forwarder is up.
slot early[kEarlyLines];
unsigned early_count;
unsigned long early_dropped;
bool early_over;
// What the kernel said last: the run and the step that goes.
struct step_context context;

}  // namespace forward

using namespace forward;

namespace {

// The reports of one drain, gathered by the report reader (its alone) and put
// into the ring together: one lock and at most one wake-up per drain.
struct staged {
	int type;
	size_t len;
	char text[REPORT_TEXT_MAX];
};
constexpr unsigned kStageMax = 64;
staged stage[kStageMax];
unsigned staged_count;

// Takes a free slot, or counts a drop; returns with the lock held when a
// slot is given. Before the forwarder is up, a slot of the early lines.
slot *take_slot()
{
	pthread_mutex_lock(&lock);
	if (!running && !stopping && !early_over) {
		if (early_count < kEarlyLines)
			return &early[early_count];
		early_dropped++;
		pthread_mutex_unlock(&lock);
		return nullptr;
	}
	if (!running || stopping) {
		pthread_mutex_unlock(&lock);
		return nullptr;
	}
	if (count == capacity) {
		dropped_total++;
		pthread_mutex_unlock(&lock);
		return nullptr;
	}
	return &ring[(head + count) % capacity];
}

// Wakes the thread when it sleeps for good, or when the ring has become half
// full (count was before). Called with the lock held.
void wake_if_due(unsigned before)
{
	if (count > before && (asleep || (before < wake_at && count >= wake_at))) {
		asleep = false;
		pthread_cond_signal(&wake);
	}
}

void put_slot()
{
	if (!running)
		early_count++;
	else
		wake_if_due(count++);
	pthread_mutex_unlock(&lock);
}

}  // namespace

void forward_run(const char *run_id)
{
	pthread_mutex_lock(&lock);
	snprintf(context.run_id, sizeof context.run_id, "%s", run_id);
	context.step[0] = '\0';
	context.step_pid = 0;
	pthread_mutex_unlock(&lock);
}

void forward_step(const char *test, pid_t pid)
{
	pthread_mutex_lock(&lock);
	snprintf(context.step, sizeof context.step, "%s", test);
	context.step_pid = test[0] != '\0' ? pid : 0;
	pthread_mutex_unlock(&lock);
}

void forward_report(int type, const char *line, size_t len)
{
	if (staged_count == kStageMax)
		forward_flush();
	staged *st = &stage[staged_count++];
	st->type = type;
	st->len = len < sizeof st->text ? len : sizeof st->text;
	memcpy(st->text, line, st->len);
}

void forward_flush(void)
{
	if (staged_count == 0)
		return;
	// One time for the drain's reports: they were read within moments.
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	pthread_mutex_lock(&lock);
	unsigned before = count;
	for (unsigned i = 0; i < staged_count && running && !stopping; i++) {
		if (count == capacity) {
			dropped_total++;
			continue;
		}
		const staged *st = &stage[i];
		slot *s = &ring[(head + count) % capacity];
		s->when = now;
		s->type = st->type;
		s->step_pid = context.step_pid;
		memcpy(s->run_id, context.run_id, sizeof s->run_id);
		memcpy(s->step, context.step, sizeof s->step);
		s->text_len = st->len;
		memcpy(s->text, st->text, st->len);
		count++;
	}
	staged_count = 0;
	wake_if_due(before);
	pthread_mutex_unlock(&lock);
}

void forward_agent_line(const char *text, size_t len)
{
	if (in_forwarder)
		return;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	slot *s = take_slot();
	if (s == nullptr)
		return;
	s->when = now;
	s->type = 0;
	memcpy(s->run_id, context.run_id, sizeof s->run_id);
	s->text_len = len < sizeof s->text ? len : sizeof s->text;
	memcpy(s->text, text, s->text_len);
	put_slot();
}

void forward_test_output(const char *lines, size_t len)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	pthread_mutex_lock(&lock);
	unsigned before = count;
	for (const char *line = lines, *end = lines + len; line < end && running && !stopping;) {
		const char *nl = (const char *)memchr(line, '\n', (size_t)(end - line));
		size_t n = nl != nullptr ? (size_t)(nl - line) : (size_t)(end - line);
		const char *next = nl != nullptr ? nl + 1 : end;
		if (count == capacity) {
			dropped_total++;
			line = next;
			continue;
		}
		slot *s = &ring[(head + count) % capacity];
		s->when = now;
		s->type = kOutput;
		s->step_pid = context.step_pid;
		memcpy(s->run_id, context.run_id, sizeof s->run_id);
		memcpy(s->step, context.step, sizeof s->step);
		// A logged piece of output is at most a few times the longest
		// line; a longer one is cut in its message.
		s->text_len = n < sizeof s->text ? n : sizeof s->text;
		memcpy(s->text, line, s->text_len);
		count++;
		line = next;
	}
	wake_if_due(before);
	pthread_mutex_unlock(&lock);
}

void forward_early_over(void)
{
	pthread_mutex_lock(&lock);
	early_over = true;
	early_count = 0;
	early_dropped = 0;
	pthread_mutex_unlock(&lock);
}

unsigned long forward_dropped(void)
{
	pthread_mutex_lock(&lock);
	unsigned long n = dropped_total;
	pthread_mutex_unlock(&lock);
	return n;
}
