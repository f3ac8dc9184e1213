/*
 * Keeps one agent process per object and points shared client state at it: the pid file variable
 * in the environment and the global msgqidd. start() saves the queue id that kiv_connect() leaves
 * there. select() puts both back, so a caller can switch between running agents without connecting
 * again.
 */
#include "agent_variant.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "control_cmd.h"
#include "keyfile.h"

bool AgentVariant::start(const ts::SuiteCopy &suite, const std::vector<std::string> &options)
{
	agent = {dir.file("diagmond.pid"), dir.file("diagmond.log"), -1};
	setting = std::string(KIV_PIDFILE_ENV) + "=" + agent.pidfile;
	ts::ProgramOptions agent_options;
	agent_options.env = {setting};
	std::vector<std::string> argv = {suite.program("diagmond"), "-f"};
	argv.insert(argv.end(), options.begin(), options.end());
	process = std::make_unique<ts::BackgroundProcess>(argv, agent_options);
	agent.pid = process->pid();
	if (!ts::wait_until([&] { return access(agent.pidfile.c_str(), F_OK) == 0; }))
		return false;
	setenv(KIV_PIDFILE_ENV, agent.pidfile.c_str(), 1);
	if (kiv_connect() != 0)
		return false;
	command_queue = msgqidd;
	return true;
}

void AgentVariant::select() const
{
	setenv(KIV_PIDFILE_ENV, agent.pidfile.c_str(), 1);
	msgqidd = command_queue;
}

void AgentVariant::stop()
{
	// Makes a second call harmless, as when the destructor follows an explicit stop().
	if (process == nullptr)
		return;
	// The launches' test made the test message queue on the agent's pid
	// file; its key is taken while the file exists.
	key_t messages = ftok(agent.pidfile.c_str(), KIV_PROJ_TESTMSG);
	process->stop(SIGTERM);
	process.reset();
	// Without IPC_CREAT this only looks the queue up, so nothing is made when no launch created
	// one.
	int messages_queue = messages == (key_t)-1 ? -1 : msgget(messages, 0);
	if (messages_queue >= 0)
		msgctl(messages_queue, IPC_RMID, nullptr);
}
