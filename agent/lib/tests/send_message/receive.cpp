// Messages that the suite addresses to this process on the test message
// queue, announced by SIGUSR2. The signal only wakes the library's receiving
// thread; that thread takes the messages off the queue and calls msg_callback,
// so no lock is ever waited on in a signal handler and the receive buffer is
// never entered twice.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>

#include "ipc_trust.h"
#include "keyfile.h"
#include "lib_text.h"
#include "libtest.h"
#include "signal_relay.h"

namespace {

constexpr int kQueueMode = 0660;

// The receive buffer: the type word, kmsgsiz text bytes and a terminator.
struct received_message {
	long mtype;
	char mtext[1];	// allocated with kmsgsiz + 1 bytes
};

received_message *kmsgp = nullptr;
size_t kmsgp_text_size = 0;
int kmsgqid = -1;
int g_wake_fd = -1;
// Why there is no queue: ftok's error on the agent's pid file.
int g_no_key_errno = 0;
// The set-up's results above are published with g_ready. A signal that the
// receiving thread is woken for before then is marked in g_early and served
// when the set-up ends: of the two, whichever comes second sees the other.
std::atomic<bool> g_ready{false};
std::atomic<bool> g_early{false};

bool setup_ready()
{
	if (g_ready.load())
		return true;
	g_early.store(true);
	return g_ready.load();
}

void publish_setup()
{
	g_ready.store(true);
	uint64_t one = 1;
	if (g_early.load() && write(g_wake_fd, &one, sizeof one) < 0) {
		// The count is already at its highest: the thread will wake.
	}
}

void *receiving_thread_main(void *)
{
	// A fault in msg_callback is reported like any other.
	relay_library_thread_mask(true);
	struct pollfd wake = {g_wake_fd, POLLIN, 0};
	for (;;) {
		if (poll(&wake, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			return nullptr;
		}
		uint64_t signals;
		if (read(g_wake_fd, &signals, sizeof signals) != (ssize_t)sizeof signals || !setup_ready())
			continue;
		receive_message_all(SIGUSR2);
	}
}

void not_served(int error)
{
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    "\"Could not start the message receiving thread (%s); SIGUSR2 is not served.\"", strerror(error));
}

// Run by the signal thread at the first SIGUSR2.
void start_receiving_thread()
{
	int rc = relay_start_thread(receiving_thread_main);
	if (rc != 0)
		not_served(rc);
}

}  // namespace

extern "C" void receive_msgque_init(void)
{
	kmsgp_text_size = kmsgsiz > 0 ? (size_t)kmsgsiz : 0;
	kmsgp = (received_message *)malloc(sizeof(long) + kmsgp_text_size + 1);
	if (kmsgp == nullptr)
		kiv_message(9862, KIV_ERROR, nullptr, 0, lib_text(6020, "\"Function malloc failed (%s).\""),
			    strerror(errno));

	// Signals are counted from here on; the receiving thread, started at the
	// first of them, serves them all.
	g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (g_wake_fd >= 0 && relay_install_usr2(g_wake_fd, start_receiving_thread) != 0)
		not_served(errno);

	// Stand-alone, without the agent's pid file, there is no key: the test
	// goes on without a queue, since nobody can address it one. ftok's -1
	// would name one host-wide queue that every such test shares, that
	// anyone could make first and nothing ever removes.
	key_t key = ftok(kiv_keyfile(), KIV_PROJ_TESTMSG);
	if (key == (key_t)-1) {
		g_no_key_errno = errno;
		publish_setup();
		return;
	}
	kmsgqid = msgget(key, IPC_CREAT | kQueueMode);
	if (kmsgqid == -1)
		kiv_message(9863, KIV_ERROR, nullptr, 0,
			    lib_text(6030, "\"Failed to initialize receive message queue (%s).\""),
			    strerror(errno));
	// A root test takes messages only from a queue of root's: one that a
	// local user made first under the key would let that user send them.
	char why[160];
	if (geteuid() == 0 && !kiv_queue_trusted(kmsgqid, why, sizeof why))
		kiv_message(9863, KIV_ERROR, nullptr, 0,
			    lib_text(6030, "\"Failed to initialize receive message queue (%s).\""), why);
	publish_setup();
}

namespace {

void missed_message(const char *why)
{
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    lib_text(4010, "\"Missed one test message, function msgrcv error (%s)!\""), why);
}

// Takes the message for this process at the head of the queue, whose text is
// longer than the receive buffer, off the queue and discards it, so that the
// messages behind it arrive. Its whole length is learnt with a buffer of the
// queue's capacity, which no message can exceed.
void discard_oversized()
{
	struct msqid_ds status;
	size_t capacity = 0;
	if (msgctl(kmsgqid, IPC_STAT, &status) == 0)
		capacity = status.msg_qbytes;
	char why[128];
	void *whole = capacity > kmsgp_text_size ? malloc(sizeof(long) + capacity) : nullptr;
	ssize_t got = whole != nullptr ? msgrcv(kmsgqid, whole, capacity, getpid(), IPC_NOWAIT | MSG_NOERROR)
				       : msgrcv(kmsgqid, kmsgp, kmsgp_text_size, getpid(), IPC_NOWAIT | MSG_NOERROR);
	int error = errno;
	free(whole);
	if (got < 0)
		snprintf(why, sizeof why, "%s", strerror(error));
	else if (whole != nullptr && (size_t)got < capacity)
		snprintf(why, sizeof why, "a text of %zd bytes, longer than %zu, was discarded", got, kmsgp_text_size);
	else
		snprintf(why, sizeof why, "a text longer than %zu bytes was discarded", kmsgp_text_size);
	missed_message(why);
}

}  // namespace

extern "C" void receive_message(void)
{
	if (kmsgp == nullptr)
		return;
	if (kmsgqid == -1) {
		char why[128];
		snprintf(why, sizeof why, "no test message queue without the agent's pid file: %s",
			 strerror(g_no_key_errno));
		missed_message(why);
		return;
	}
	memset(kmsgp, 0, sizeof(long) + kmsgp_text_size + 1);
	ssize_t got = msgrcv(kmsgqid, kmsgp, kmsgp_text_size, getpid(), IPC_NOWAIT);
	if (got < 0 && errno == E2BIG) {
		discard_oversized();
		return;
	}
	if (got < 0) {
		missed_message(strerror(errno));
		return;
	}
	kmsgp->mtext[got] = '\0';
	msg_callback(kmsgp->mtype, kmsgp->mtext);
}

extern "C" void receive_message_all(int sig)
{
	(void)sig;
	// Without a queue nothing can be addressed to this process.
	if (kmsgp == nullptr || kmsgqid == -1)
		return;
	struct msqid_ds status;
	if (msgctl(kmsgqid, IPC_STAT, &status) != 0) {
		kiv_message(9864, KIV_ERROR, nullptr, 0,
			    lib_text(6040, "\"Failed to read test message queue status (%s).\""),
			    strerror(errno));
		return;
	}
	// At most as many as the queue held now, counting every addressee.
	msgqnum_t left = status.msg_qnum;
	while (left > 0) {
		if (msgrcv(kmsgqid, kmsgp, 0, getpid(), IPC_NOWAIT) >= 0) {
			left--;	// an empty text: taken off, not handed on
			continue;
		}
		if (errno != E2BIG)
			break;
		receive_message();
		left--;
	}
}
