// A scripted test kernel: it creates the agent's command and report queues on
// a test's key file and answers each request with what the case's script
// says — exactly those reply bytes, no reply at all, or the removal of the
// command queue.
#ifndef SCRIPTED_KERNEL_H
#define SCRIPTED_KERNEL_H

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report_queue.h"

struct KernelAction {
	enum Kind { Reply, RemoveQueue } kind = Reply;
	std::string bytes;	// the reply's text bytes, exactly as sent

	static KernelAction text(const std::string &t) { return {Reply, t + std::string(1, '\0')}; }
	static KernelAction raw(const std::string &b) { return {Reply, b}; }
	static KernelAction remove_queue() { return {RemoveQueue, ""}; }

};

// The run id in the standard status reply.
constexpr const char *kLastRunId = "20261223T000000.000000Z-1";

class ScriptedKernel {
public:
	using Script = std::function<KernelAction(const std::string &command)>;

	// Answers "status" with an idle reply naming kLastRunId, start with
	// "DONE" and anything else with "OK", unless script says otherwise.
	static KernelAction standard(const std::string &command);

	ScriptedKernel(const std::string &keyfile, Script script = standard);
	~ScriptedKernel();

	// The commands received so far, in order.
	std::vector<std::string> commands();
	ts::OwnedQueue &commands_queue() { return commands_; }
	ts::OwnedQueue &reports() { return reports_; }

private:
	void serve();

	ts::OwnedQueue commands_;
	ts::OwnedQueue reports_;
	Script script_;
	std::mutex mutex_;
	std::vector<std::string> received_;
	std::thread thread_;
};

#endif
