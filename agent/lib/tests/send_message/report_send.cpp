// Sending a Report record on the agent's report queue. The key, the queue and
// the key file's check are worked out in full for the first report and then
// kept while one stat of the key file shows the same file unchanged (device,
// inode, change time, still linked): the agent publishes a new pid file
// whenever it creates its queues, so a kept queue is the agent's current one.
// An empty key file still gives warning 4020 on every report. A send on a kept
// queue that fails because the queue is gone (EINVAL, EIDRM) runs the full
// sequence once more, and its failures stand.
//
// The stat is an fstat of the key file as it was opened by the full sequence,
// on a descriptor kept for that (close-on-exec, read-only): looking the path
// up again costs about as much as the rest of a report's system calls. A
// file that is replaced, removed, renamed, emptied, rewritten or given
// another mode has a new change time (and, replaced or removed, no link
// left), so each is seen at the next report. A
// folder on the path renamed away with the file in it is not seen; the queue
// kept is then still the one of the agent that made that file, and a send
// after that agent removed its queues runs the full sequence.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_trust.h"
#include "keyfile.h"
#include "lib_text.h"
#include "device_name.h"
#include "libtest.h"
#include "platform.h"
#include "report_delivery.h"
#include "report_line.h"

namespace {

constexpr int kQueueMode = 0660;
// Bytes of the key file's first line that are read (and not used).
constexpr size_t kKeyFileLineMax = 19;

// The queue found by the last full sequence and the key file it came from.
// Callers hold mutex_ipcsend, which guards it.
struct KeptQueue {
	bool valid = false;
	int queue = -1;
	int fd = -1;	// the key file, open; the program may have closed it since
	dev_t dev = 0;
	ino_t ino = 0;
	struct timespec ctime = {0, 0};
	char path[4096] = "";
};

KeptQueue kept;

__attribute__((format(printf, 2, 3))) void delivery_warning(int number, const char *builtin, ...)
{
	va_list ap;
	va_start(ap, builtin);
	vfprintf(stderr, lib_text(number, builtin), ap);
	va_end(ap);
}

void warn_unreadable()
{
	delivery_warning(4020, "Diagnostic.libtest.4020 WARNING: Cannot read /tmp/kiv.pid file.\n");
}

bool same_file(const struct stat &st)
{
	return st.st_dev == kept.dev && st.st_ino == kept.ino && st.st_ctim.tv_sec == kept.ctime.tv_sec &&
	       st.st_ctim.tv_nsec == kept.ctime.tv_nsec && st.st_nlink > 0;
}

// Gives the kept descriptor back. A program that closed it may have a file
// of its own under that number now: only the key file's inode is closed.
void release_kept_fd()
{
	struct stat st;
	if (kept.fd != -1 && fstat(kept.fd, &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino)
		close(kept.fd);
	kept.fd = -1;
}

// ftok, msgget, the queue's owner, the key file opened and read: the queue,
// or the end of the process with the failure's message. The queue is kept
// when the key file could be read.
int find_queue(const char *keyfile)
{
	kept.valid = false;
	release_kept_fd();
	key_t key = ftok(keyfile, KIV_PROJ_REPORT);
	if (key == (key_t)-1)
		delivery_failure(8011, "Diagnostic.libtest.8011 FATAL: function ftok failed (%s,%s): %s.\n",
				 reported_device_name(), test_name, strerror(errno));
	int queue = msgget(key, kQueueMode);
	if (queue == -1)
		fail_report_queue_missing(shortened_device(reported_device_name()), strerror(errno));
	// A queue that a local user made first under the key is not the agent's:
	// reports sent there would be lost to it, or read and forged.
	char why[160];
	if (!kiv_queue_trusted(queue, why, sizeof why))
		fail_report_queue_missing(shortened_device(reported_device_name()), why);
	int fd = open(keyfile, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		delivery_failure(8020,
				 "Diagnostic.libtest.8020 FATAL: Cannot open /tmp/kiv.pid; kivk may not be "
				 "running (%s).\n",
				 strerror(errno));
	char first_line[kKeyFileLineMax];
	if (read(fd, first_line, sizeof first_line) <= 0)
		warn_unreadable();
	// The file that was opened is the one whose identity is kept: a file
	// put in its place later has another inode or change time.
	struct stat st;
	if (fstat(fd, &st) == 0 && snprintf(kept.path, sizeof kept.path, "%s", keyfile) < (int)sizeof kept.path) {
		kept.queue = queue;
		kept.fd = fd;
		kept.dev = st.st_dev;
		kept.ino = st.st_ino;
		kept.ctime = st.st_ctim;
		kept.valid = true;
	} else {
		close(fd);
	}
	return queue;
}

// The kept queue when the key file is still the one it came from, else -1.
int kept_queue(const char *keyfile)
{
	if (!kept.valid || strcmp(kept.path, keyfile) != 0)
		return -1;
	struct stat st;
	if (platform_fstat(kept.fd, &st) != 0 || !same_file(st))
		return -1;
	if (st.st_size == 0)
		warn_unreadable();
	return kept.queue;
}

int send_record(int queue, const report_record *record, size_t len)
{
	// Blocking: a full queue holds the reporter until the agent reads. A
	// signal that interrupts the wait is not a failure of the send.
	int rc;
	do
		rc = msgsnd(queue, record, len, 0);
	while (rc == -1 && errno == EINTR);
	return rc;
}

}  // namespace

void report_queue_forget_in_child()
{
	kept.valid = false;
	release_kept_fd();
}

void fail_report_queue_missing(const char *device, const char *why)
{
	delivery_failure(8010,
			 "Diagnostic.libtest.8010 FATAL: function msgget failed (%s,%s): IPC message queue not "
			 "existing (%s).\n",
			 device, test_name, why);
}

void fail_report_not_sent(const char *device, const char *why)
{
	delivery_failure(6050, "Diagnostic.libtest.6050 ERROR: funcation msgsnd(%s,%s): IPC message not sent (%s).\n",
			 device, test_name, why);
}

void send_on_report_queue(const report_record *record, size_t len)
{
	const char *keyfile = kiv_keyfile();
	int queue = kept_queue(keyfile);
	if (queue != -1) {
		if (send_record(queue, record, len) == 0)
			return;
		if (errno != EINVAL && errno != EIDRM)
			fail_report_not_sent(shortened_device(reported_device_name()), strerror(errno));
	}
	queue = find_queue(keyfile);
	if (send_record(queue, record, len) != 0) {
		kept.valid = false;
		fail_report_not_sent(shortened_device(reported_device_name()), strerror(errno));
	}
}
