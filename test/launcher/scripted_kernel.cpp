/*
 * Answers requests on the command queue from a background thread: serve() takes one at a time,
 * records its text, runs the script on it, and then sends the reply or removes the queue and
 * stops. Tests can read the recorded texts through commands() while the thread still runs, so both
 * sides take the mutex around the list. A reply goes into the same queue as the requests and is
 * told apart by its message type.
 */
#include "scripted_kernel.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "control_cmd.h"
#include "keyfile.h"

KernelAction ScriptedKernel::standard(const std::string &command)
{
	if (command.rfind("status", 0) == 0)
		return KernelAction::text("idle: last run 1 tests, 0 failed, 0 errors, run " + std::string(kLastRunId));
	if (command.rfind("start", 0) == 0)
		return KernelAction::text("DONE");
	return KernelAction::text("OK");
}

ScriptedKernel::ScriptedKernel(const std::string &keyfile, Script script)
	: commands_(keyfile, KIV_PROJ_COMMAND), reports_(keyfile, 'A'), script_(std::move(script))
{
	thread_ = std::thread([this] { serve(); });
}

ScriptedKernel::~ScriptedKernel()
{
	// Removing the queue ends the serving thread's wait; the queue object
	// itself is changed only once the thread is gone.
	msgctl(commands_.id(), IPC_RMID, nullptr);
	thread_.join();
	commands_.remove();
}

std::vector<std::string> ScriptedKernel::commands()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return received_;
}

void ScriptedKernel::serve()
{
	static thread_local kiv_msgrec record;
	int queue = commands_.id();
	for (;;) {
		// MSG_NOERROR cuts a request that is too long; without it msgrcv would fail with E2BIG and
		// the thread would end.
		ssize_t got = msgrcv(queue, &record, KIV_CMD_TEXT_SIZE, KIV_REQUEST_TYPE, MSG_NOERROR);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return;	// the queue is gone
		}
		std::string command(record.mtext, strnlen(record.mtext, (size_t)got));
		{
			std::lock_guard<std::mutex> lock(mutex_);
			received_.push_back(command);
		}
		KernelAction action = script_(command);
		if (action.kind == KernelAction::RemoveQueue) {
			msgctl(queue, IPC_RMID, nullptr);
			return;
		}
		// The request's number comes back after the reply's zero.
		std::string bytes = action.bytes;
		// text("OK") already ends in a zero; only raw bytes without one gain it here.
		if (bytes.find('\0') == std::string::npos)
			bytes += '\0';
		bytes += ts::request_number(std::string(record.mtext, (size_t)got));
		size_t len = bytes.size() < sizeof record.mtext ? bytes.size() : sizeof record.mtext;
		record.mtype = KIV_REPLY_TYPE;
		memcpy(record.mtext, bytes.data(), len);
		msgsnd(queue, &record, len, 0);
	}
}
