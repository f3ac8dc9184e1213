// An agent the table measures, in a temporary folder of its own: the default
// install's features, or those with syslog forwarding to the benchmark's
// rsyslogd and metrics into a folder of the benchmark's own as well.
#ifndef BENCH_AGENT_VARIANT_H
#define BENCH_AGENT_VARIANT_H

#include <memory>
#include <string>
#include <vector>

#include "delivery_figures.h"
#include "test_support.h"

struct AgentVariant {
	std::string label;		// added to the figures of its rows
	ts::TempDir dir;
	AgentUnderTest agent;
	std::string setting;		// DIAGMOND_PIDFILE=...
	std::string forwarded;		// the syslog peer's file of its messages; empty when off
	std::string metrics;		// the metrics folder; empty when off
	int command_queue = -1;
	std::unique_ptr<ts::BackgroundProcess> process;

	AgentVariant() = default;
	~AgentVariant() { stop(); }
	AgentVariant(const AgentVariant &) = delete;
	AgentVariant &operator=(const AgentVariant &) = delete;

	// Starts `diagmond -f` with the options; false when it does not come up.
	bool start(const ts::SuiteCopy &suite, const std::vector<std::string> &options);
	// From now on kiv_cmd and the test programs started reach this agent.
	void select() const;
	// Stops the agent and removes the test message queue its launches made.
	void stop();
};

#endif
