// The benchmark table: the project's speed and memory next to real floors and
// peers (a raw msgsnd/msgrcv pair, syslog(3) into an rsyslogd of its own, C
// programs that do a launch's and a start-up's work), measured in interleaved
// rounds, every round running every variant.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>

#include "control_cmd.h"
#include "delivery_figures.h"
#include "keyfile.h"
#include "launch_figures.h"
#include "rsyslog_peer.h"
#include "table.h"
#include "test_support.h"

namespace {

constexpr int kDefaultRounds = 7;
constexpr size_t kLineLen = 150;	// bytes of a report line, newline included
constexpr int kReports = 60000;
constexpr int kLaunches = 8;
constexpr int kStarts = 16;
constexpr int kTrips = 4000;
constexpr long kPeakGoalKib = 4096;

// A benchmark stopped by a signal ends its round and cleans up: the agent,
// rsyslogd, the echo peer and their files and queues go as at a normal end.
volatile sig_atomic_t g_stop;

void request_stop(int)
{
	g_stop = 1;
}

int rounds_from_environment()
{
	const char *text = getenv("BENCH_ROUNDS");
	int rounds = text != nullptr ? atoi(text) : kDefaultRounds;
	return rounds >= 5 ? rounds : 5;
}

}  // namespace

int main()
{
	int rounds = rounds_from_environment();
	struct sigaction stop = {};
	stop.sa_handler = request_stop;
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &stop, nullptr);
	printf("before: %s\n", machine_load().c_str());

	SuiteUnderTest s;
	ts::TempDir agent_dir;
	AgentUnderTest agent{agent_dir.file("diagmond.pid"), agent_dir.file("diagmond.log"), -1};
	s.setting = std::string(KIV_PIDFILE_ENV) + "=" + agent.pidfile;
	setenv(KIV_PIDFILE_ENV, agent.pidfile.c_str(), 1);
	ts::ProgramOptions agent_options;
	agent_options.env = {s.setting};
	ts::BackgroundProcess diagmond({s.suite.program("diagmond"), "-f"}, agent_options);
	agent.pid = diagmond.pid();
	if (!ts::wait_until([&] { return access(agent.pidfile.c_str(), F_OK) == 0; }) || kiv_connect() != 0) {
		fprintf(stderr, "bench: the agent did not come up\n");
		return 1;
	}
	RsyslogPeer rsyslog;
	if (!rsyslog.up())
		fprintf(stderr, "bench: rsyslogd did not come up\n");
	EchoPeer echo;
	ts::KeyFile startup_key;

	std::string text = report_text_for(agent, kLineLen);
	if (text.empty()) {
		fprintf(stderr, "bench: no report text gives a line of %zu bytes\n", kLineLen);
		return 1;
	}

	Row vs_syslog{"reports/s, test to agent's log", "150-byte lines", {}, "syslog(3) into own rsyslogd", {}, {}, 1.5, true};
	Row vs_raw{"reports/s, test to agent's log", "150-byte lines", {}, "raw msgsnd 150 B, drained", {}, {}, 0.5, true};
	Row drain{"agent's drain, raw msgsnd sender", "lines/s", {}, "plain msgrcv loop, same sender", {}, {}, 0.8, true};
	Row launch{"whole launch, agent up", "ms", {}, "C program, same work", {}, {}, 1.2, false};
	Row startup{"test_init + test_end", "ms", {}, "C start-up program", {}, {}, 1.3, false};
	Row channel{"kiv_cmd round trip", "us", {}, "raw 1032-byte ping-pong", {}, {}, 1.1, false};
	Row peak{"tolvar peak resident (VmHWM)", "KiB", {}, "C launch program", {}, {}, 0, false};
	long tolvar_peak = 0;
	int failures = 0;

	// One unmeasured round first: caches, the agent's first run.
	int done = 0;
	for (int round = -1; round < rounds && !g_stop; round++) {
		bool counted = round >= 0;
		wait_idle();
		double project = project_delivery_rate(agent, text, kLineLen, kReports);
		double peer = syslog_delivery_rate(rsyslog, kLineLen, kReports);
		double raw = raw_delivery_rate(kLineLen, kReports);
		double agent_drain = agent_drain_rate(agent, kLineLen, kReports);
		PairFigures l = launch_round(s, kLaunches);
		PairFigures st = startup_round(s, startup_key.env(), kStarts);
		PairFigures c = channel_round(echo, kTrips);
		if (!counted)
			continue;
		failures += (project < 0) + (peer < 0) + (raw < 0) + (agent_drain < 0) +
			    l.failures + st.failures + c.failures;
		vs_syslog.add(project, peer);
		vs_raw.add(project, raw);
		drain.add(agent_drain, raw);
		launch.add(l.project, l.floor);
		startup.add(st.project, st.floor);
		channel.add(c.project, c.floor);
		peak.add((double)l.project_peak_kib, (double)l.floor_peak_kib);
		tolvar_peak = std::max(tolvar_peak, l.project_peak_kib);
		done++;
	}

	// The launches' test made the test message queue on the agent's pid
	// file; its key is taken while the file exists.
	key_t messages = ftok(agent.pidfile.c_str(), KIV_PROJ_TESTMSG);
	diagmond.stop(SIGTERM);
	int messages_queue = messages == (key_t)-1 ? -1 : msgget(messages, 0);
	if (messages_queue >= 0)
		msgctl(messages_queue, IPC_RMID, nullptr);

	if (g_stop)
		printf("stopped by a signal after %d rounds\n", done);
	print_table({vs_syslog, vs_raw, drain, launch, startup, channel}, done);
	printf("%-46s %ld KiB at most (goal < %ld KiB: %s); C launch program %.0f KiB\n",
	       "tolvar peak resident (VmHWM)", tolvar_peak, kPeakGoalKib, tolvar_peak < kPeakGoalKib ? "met" : "NOT MET",
	       peak.floor.median());
	printf("agent features on: results stream, log escaping (forwarding and metrics are not part of this build)\n");
	printf("after: %s\n", machine_load().c_str());
	if (failures)
		printf("%d measurements FAILED\n", failures);
	return failures ? 1 : 0;
}
