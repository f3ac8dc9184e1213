// Reports held while the test holds the display grab, delivered together
// (newest first) when the test ends or a report ends the process.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "ipc_trust.h"
#include "keyfile.h"
#include "lib_locks.h"
#include "lib_text.h"
#include "device_name.h"
#include "libtest.h"
#include "report_delivery.h"

// Slots 0 to msgsave_count - 1 hold one copy each, in the order held. A copy
// has the layout of a Report record (type word, then the line) and keeps the
// line's terminator.
char *msgsave_p[KIV_HELD_MAX];

namespace {

constexpr int kQueueMode = 0660;

char *line_of(char *copy)
{
	return copy + sizeof(long);
}

char *make_copy(int type, const char *line, size_t len)
{
	// Sized for the line itself: a program may have lowered kmsgsiz below the
	// length of a line.
	char *copy = (char *)malloc(sizeof(long) + len + 1);
	if (copy == nullptr) {
		kiv_message(9862, KIV_ERROR, nullptr, 0, lib_text(6020, "\"Function malloc failed (%s).\""),
			    strerror(errno));
		return nullptr;
	}
	long type_word = type;
	memcpy(copy, &type_word, sizeof type_word);
	memcpy(line_of(copy), line, len);
	line_of(copy)[len] = '\0';
	return copy;
}

}  // namespace

void hold_report(int type, const char *line, size_t len)
{
	if (__atomic_load_n(&msgsave_count, __ATOMIC_RELAXED) >= KIV_HELD_MAX)
		return;
	char *copy = make_copy(type, line, len);
	if (copy == nullptr)
		return;
	// Storing and counting in one step: a release running on another thread
	// either takes this report or leaves it for a later release.
	LibLock lock(LOCK_MSGSAVE);
	if (msgsave_count >= KIV_HELD_MAX) {
		free(copy);
		return;
	}
	msgsave_p[msgsave_count] = copy;
	__atomic_store_n(&msgsave_count, msgsave_count + 1, __ATOMIC_RELAXED);
}

extern "C" char *save_msg(int type, const char *line)
{
	char *copy = make_copy(type, line, strlen(line));
	if (copy == nullptr)
		return nullptr;
	LibLock lock(LOCK_MSGSAVE);
	int slot = msgsave_count;
	if (slot < 0 || slot >= KIV_HELD_MAX) {
		free(copy);
		return nullptr;
	}
	free(msgsave_p[slot]);	// an earlier copy stored here but never counted
	msgsave_p[slot] = copy;
	return line_of(copy);
}

void held_reports_forget_in_child()
{
	// The copies are not freed: a fork handler does not call the allocator.
	for (char *&slot : msgsave_p)
		slot = nullptr;
	__atomic_store_n(&msgsave_count, 0, __ATOMIC_RELAXED);
}

extern "C" void release_saved_msg(void)
{
	char *taken[KIV_HELD_MAX];
	int n;
	{
		// Take every held report at once and leave the store empty, so that a
		// report held meanwhile by another thread waits for a later release
		// and no copy is delivered or freed twice.
		LibLock lock(LOCK_MSGSAVE);
		n = msgsave_count;
		if (n > KIV_HELD_MAX)
			n = KIV_HELD_MAX;
		for (int i = 0; i < n; i++) {
			taken[i] = msgsave_p[i];
			msgsave_p[i] = nullptr;
		}
		__atomic_store_n(&msgsave_count, 0, __ATOMIC_RELAXED);
	}
	if (n <= 0)
		return;

	if (!exec_by_kiv) {
		for (int i = n - 1; i >= 0; i--) {
			char *line = line_of(taken[i]);
			write_line_to_stderr(line, strlen(line));
			free(taken[i]);
		}
		return;
	}

	key_t key = ftok(kiv_keyfile(), KIV_PROJ_REPORT);
	if (key == (key_t)-1)
		delivery_failure(8011, "Diagnostic.libtest.8011 FATAL: function ftok failed (%s,%s): %s.\n",
				 reported_device_name(), test_name, strerror(errno));
	int queue = msgget(key, kQueueMode);
	if (queue == -1)
		fail_report_queue_missing(reported_device_name(), strerror(errno));
	char why[160];
	if (!kiv_queue_trusted(queue, why, sizeof why))
		fail_report_queue_missing(reported_device_name(), why);
	for (int i = n - 1; i >= 0; i--) {
		// Never waits: a full queue at the end loses the rest rather than
		// hanging the test's exit.
		if (msgsnd(queue, taken[i], strlen(line_of(taken[i])), IPC_NOWAIT) == -1)
			fail_report_not_sent(reported_device_name(), strerror(errno));
		free(taken[i]);
	}
}
