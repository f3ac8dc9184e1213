// The benchmark table: the project's speed and memory next to real floors and
// peers (a raw msgsnd/msgrcv pair, syslog(3) into an rsyslogd of its own, C
// programs that do a launch's and a start-up's work; the system calls that
// every report makes, alone), measured in interleaved
// rounds, every round running every variant. The agent-side figures come
// twice: from an agent with forwarding and metrics off, and from one with
// both on (forwarding to the same rsyslogd, on a socket of its own).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "agent_variant.h"
#include "bench_util.h"
#include "delivery_figures.h"
#include "keyfile.h"
#include "launch_figures.h"
#include "processor_distance.h"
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

// A benchmark stopped by a signal ends its round and cleans up: the agents,
// rsyslogd, the echo peer and their files and queues go as at a normal end.
volatile sig_atomic_t g_stop;

void request_stop(int)
{
	g_stop = 1;
}

// The agent-side rows: one set for each agent.
struct AgentRows {
	Row vs_syslog, vs_raw, drain, launch;
	explicit AgentRows(const std::string &label)
	    : vs_syslog{"reports/s, test to agent's log" + label, "150-byte lines", {}, "syslog(3) into own rsyslogd", {}, {}, 1.5, true},
	      vs_raw{"reports/s, test to agent's log" + label, "150-byte lines", {}, "raw msgsnd 150 B, drained", {}, {}, 0.5, true},
	      drain{"agent's drain, raw msgsnd sender" + label, "lines/s", {}, "plain msgrcv loop, same sender", {}, {}, 0.8, true},
	      launch{"whole launch, agent up" + label, "ms", {}, "C program, same work", {}, {}, 1.2, false}
	{
	}
};

// What one agent measured in one round.
struct AgentRound {
	double delivery = -1, drain = -1, report_calls = -1;
	PairFigures launch;
	long forwarded = 0, logged = 0;	// lines the syslog peer and the agent's log gained
	// Processor time during the drain and until forwarding settled after it.
	double agent_cpu_ms = 0, peer_cpu_ms = 0;
};

// Waits until what the agent forwards has reached the syslog peer's file, so
// that neither the forwarder nor rsyslogd works during the next measurement.
void let_forwarding_settle(const AgentVariant &v)
{
	if (!v.forwarded.empty())
		settle(v.forwarded);
}

long end_of(const std::string &path)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

AgentRound agent_round(const SuiteUnderTest &s, AgentVariant &v, pid_t peer, const std::string &text)
{
	AgentRound r;
	v.select();
	wait_idle();
	let_forwarding_settle(v);
	long log_mark = end_of(v.agent.log), forward_mark = end_of(v.forwarded);
	r.delivery = project_delivery_rate(v.agent, text, kLineLen, kReports);
	let_forwarding_settle(v);
	r.report_calls = report_calls_rate(v.agent, kLineLen, kReports);
	let_forwarding_settle(v);
	double agent_cpu = process_cpu_ms(v.agent.pid), peer_cpu = process_cpu_ms(peer);
	r.drain = agent_drain_rate(v.agent, kLineLen, kReports);
	let_forwarding_settle(v);
	r.agent_cpu_ms = process_cpu_ms(v.agent.pid) - agent_cpu;
	r.peer_cpu_ms = process_cpu_ms(peer) - peer_cpu;
	r.launch = launch_round(s, v.setting, kLaunches);
	let_forwarding_settle(v);
	r.logged = lines_since(v.agent.log, &log_mark);
	if (!v.forwarded.empty())
		r.forwarded = lines_since(v.forwarded, &forward_mark);
	return r;
}

}  // namespace

int main()
{
	int rounds = bench_rounds(kDefaultRounds);
	struct sigaction stop = {};
	stop.sa_handler = request_stop;
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &stop, nullptr);
	printf("before: %s\n", machine_load().c_str());

	SuiteUnderTest s;
	RsyslogPeer rsyslog;
	if (!rsyslog.up()) {
		fprintf(stderr, "bench: rsyslogd did not come up\n");
		return 1;
	}
	// The first agent has the default install's features; the second also
	// forwards to the rsyslogd above and keeps kiv.prom in its own folder.
	AgentVariant plain, featured;
	featured.label = " +fwd +metrics";
	featured.forwarded = rsyslog.forwarded();
	featured.metrics = featured.dir.mkdir("metrics");
	if (!plain.start(s.suite, {}) ||
	    !featured.start(s.suite, {"-S", rsyslog.agent_socket(), "-M", featured.metrics})) {
		fprintf(stderr, "bench: an agent did not come up\n");
		return 1;
	}
	AgentVariant *agents[2] = {&plain, &featured};
	EchoPeer echo;
	ts::KeyFile startup_key;

	plain.select();
	std::string text = report_text_for(plain.agent, kLineLen);
	if (text.empty()) {
		fprintf(stderr, "bench: no report text gives a line of %zu bytes\n", kLineLen);
		return 1;
	}

	AgentRows rows[2] = {AgentRows(plain.label), AgentRows(featured.label)};
	Row forwarded{"syslog messages rsyslogd wrote" + featured.label, "per round", {}, "lines the agent logged", {}, {}, 0, true};
	// Where the processor time of the drain with forwarding goes: the
	// agent (its forwarding thread among its threads) and rsyslogd.
	Row agent_cpu{"agent's processor time, its drain" + featured.label, "ms", {}, "the same, forwarding and metrics off", {}, {}, 0, true};
	Row peer_cpu{"rsyslogd's processor time, agent's drain" + featured.label, "ms", {}, "the agent's, same drain", {}, {}, 0, true};
	// What is left to the library: its delivery next to the system calls
	// that a report must make, and those calls next to the raw floor.
	Row vs_calls{"reports/s, test to agent's log", "150-byte lines", {}, "a report's system calls alone", {}, {}, 0, true};
	Row calls_vs_raw{"a report's system calls alone, to agent's log", "records/s", {}, "raw msgsnd 150 B, drained", {}, {}, 0, true};
	Row startup{"test_init + test_end", "ms", {}, "C start-up program", {}, {}, 1.3, false};
	Row channel{"kiv_cmd round trip", "us", {}, "raw 1032-byte ping-pong", {}, {}, 1.1, false};
	Row peak{"tolvar peak resident (VmHWM)", "KiB", {}, "C launch program", {}, {}, 0, false};
	long tolvar_peak = 0;
	int failures = 0;
	// Per round: the raw floor, how near the two processors were just
	// before it, and the first agent's delivery against that floor.
	struct Placement {
		double raw, round_trip_ns, ratio;
	};
	std::vector<Placement> placements;

	// One unmeasured round first: caches, the agents' first runs.
	int done = 0;
	for (int round = -1; round < rounds && !g_stop; round++) {
		bool counted = round >= 0;
		double peer = syslog_delivery_rate(rsyslog, kLineLen, kReports);
		double round_trip_ns = cache_line_round_trip_ns();
		double raw = raw_delivery_rate(kLineLen, kReports);
		// Which agent goes first alternates from round to round.
		AgentRound a[2];
		for (int k = 0; k < 2; k++) {
			int i = (round & 1) != 0 ? 1 - k : k;
			a[i] = agent_round(s, *agents[i], rsyslog.pid(), text);
		}
		PairFigures st = startup_round(s, startup_key.env(), kStarts);
		PairFigures c = channel_round(echo, kTrips);
		if (!counted)
			continue;
		failures += (peer < 0) + (raw < 0) + st.failures + c.failures;
		for (int i = 0; i < 2; i++) {
			failures += (a[i].delivery < 0) + (a[i].drain < 0) + (a[i].report_calls < 0) + a[i].launch.failures;
			rows[i].vs_syslog.add(a[i].delivery, peer);
			rows[i].vs_raw.add(a[i].delivery, raw);
			rows[i].drain.add(a[i].drain, raw);
			rows[i].launch.add(a[i].launch.project, a[i].launch.floor);
			peak.add((double)a[i].launch.project_peak_kib, (double)a[i].launch.floor_peak_kib);
			tolvar_peak = std::max(tolvar_peak, a[i].launch.project_peak_kib);
		}
		vs_calls.add(a[0].delivery, a[0].report_calls);
		calls_vs_raw.add(a[0].report_calls, raw);
		forwarded.add((double)a[1].forwarded, (double)a[1].logged);
		agent_cpu.add(a[1].agent_cpu_ms, a[0].agent_cpu_ms);
		peer_cpu.add(a[1].peer_cpu_ms, a[1].agent_cpu_ms);
		startup.add(st.project, st.floor);
		channel.add(c.project, c.floor);
		placements.push_back({raw, round_trip_ns, raw > 0 ? a[0].delivery / raw : -1});
		done++;
	}

	struct stat metrics_file;
	bool metrics_kept = stat((featured.metrics + "/kiv.prom").c_str(), &metrics_file) == 0;
	featured.stop();
	plain.stop();
	failures += !metrics_kept;

	if (g_stop)
		printf("stopped by a signal after %d rounds\n", done);
	std::vector<Row> table;
	for (int i = 0; i < 2; i++)
		table.insert(table.end(), {rows[i].vs_syslog, rows[i].vs_raw, rows[i].drain, rows[i].launch});
	table.insert(table.end(), {vs_calls, calls_vs_raw, forwarded, agent_cpu, peer_cpu, startup, channel});
	print_table(table, done);
	printf("%-62s %ld KiB at most (goal < %ld KiB: %s); C launch program %.0f KiB\n",
	       "tolvar peak resident (VmHWM)", tolvar_peak, kPeakGoalKib, tolvar_peak < kPeakGoalKib ? "met" : "NOT MET",
	       peak.floor.median());
	printf("agent features on: every row: results stream, log escaping; rows marked%s also: syslog forwarding "
	       "(RFC 5424 to the benchmark's rsyslogd, its own socket) and metrics (kiv.prom in the benchmark's "
	       "folder: %s); the other rows: forwarding and metrics off\n",
	       featured.label.c_str(), metrics_kept ? "written" : "MISSING");
	printf("per round, in order: raw msgsnd floor records/s, cache-line round trip between the two processors "
	       "just before it (ns), delivery / floor:");
	for (const Placement &p : placements)
		printf(" %.0f %.0f %.2f;", p.raw, p.round_trip_ns, p.ratio);
	printf("\n");
	printf("after: %s\n", machine_load().c_str());
	if (failures)
		printf("%d measurements FAILED\n", failures);
	return failures ? 1 : 0;
}
