// The agent's drain rate with syslog forwarding next to the rate without:
// two agents side by side, one forwarding every report to a datagram socket
// this program reads, the other not, fed the same reports in interleaved
// rounds. The goal: forwarding costs at most 10% of the drain rate.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "keyfile.h"
#include "table.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kReports = 50000;
constexpr int kDefaultRounds = 11;

constexpr double kGoal = 0.90;

struct Agent {
	std::unique_ptr<ts::TempDir> dir;
	std::string pidfile, logfile;
	std::unique_ptr<ts::BackgroundProcess> process;
	int queue = -1;
};

bool start_agent(const ts::SuiteCopy &suite, const std::vector<std::string> &args, Agent *a)
{
	a->dir = std::make_unique<ts::TempDir>();
	a->pidfile = a->dir->file("diagmond.pid");
	a->logfile = a->dir->file("diagmond.log");
	ts::ProgramOptions options;
	options.env = {std::string(KIV_PIDFILE_ENV) + "=" + a->pidfile};
	std::vector<std::string> argv = {suite.program("diagmond"), "-f"};
	argv.insert(argv.end(), args.begin(), args.end());
	a->process = std::make_unique<ts::BackgroundProcess>(argv, options);
	if (!ts::wait_until([&] { return access(a->pidfile.c_str(), F_OK) == 0; }))
		return false;
	a->queue = msgget(ftok(a->pidfile.c_str(), KIV_PROJ_REPORT), 0);
	return a->queue != -1;
}

// Whether the last 4 KiB of the log hold text (the agent's own lines may
// follow the last report).
bool log_tail_has(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct stat st;
	char tail[4096];
	ssize_t got = -1;
	if (fstat(fd, &st) == 0) {
		off_t from = st.st_size > (off_t)sizeof tail ? st.st_size - (off_t)sizeof tail : 0;
		got = pread(fd, tail, sizeof tail, from);
	}
	close(fd);
	return got > 0 && std::string(tail, (size_t)got).find(text) != std::string::npos;
}

// Reports per second from the first send to the last line in the log.
double drain_rate(const Agent &a, int round)
{
	if (truncate(a.logfile.c_str(), 0) == -1)
		perror("forward_bench: truncate");
	struct {
		long mtype;
		char text[128];
	} rec;
	rec.mtype = 4;
	double start = seconds_now();
	for (int i = 0; i <= kReports; i++) {
		int n = snprintf(rec.text, sizeof rec.text, "Diagnostic.bench.%d 12/23/26 21:00:00 bench dev INFO: %s",
				 i, i == kReports ? "last" : "report");
		if (msgsnd(a.queue, &rec, (size_t)n, 0) == -1) {
			perror("forward_bench: msgsnd");
			return 0;
		}
	}
	std::string last = "Diagnostic.bench." + std::to_string(kReports) + " 12/23/26 21:00:00 bench dev INFO: last\n";
	if (!ts::wait_until([&] { return log_tail_has(a.logfile, last); }, 60s)) {
		fprintf(stderr, "forward_bench: round %d: the last report never reached the log\n", round);
		return 0;
	}
	return kReports / (seconds_now() - start);
}

// Waits until the forwarder has sent what it still holds (the count stays
// the same for 20 ms, at most 5 s), so that its work is not part of the
// next measurement. Returns the rate at which it sent what it held after the
// flood, messages per second (0 when it held nothing).
double settle(const std::atomic<long> &received)
{
	long first = received.load(), last = first;
	double start = seconds_now(), last_change = start;
	while (seconds_now() - last_change < 0.02 && seconds_now() - start < 5) {
		usleep(200);
		long now = received.load();
		if (now != last) {
			last = now;
			last_change = seconds_now();
		}
	}
	return last > first && last_change > start ? (double)(last - first) / (last_change - start) : 0;
}

}  // namespace

int main()
{
	const int rounds = bench_rounds(kDefaultRounds);
	signal(SIGPIPE, SIG_IGN);
	ts::SuiteCopy suite({"diagmond"});
	ts::TempDir sock_dir;
	std::string sock_path = sock_dir.file("syslog.sock");
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
	int big = 8 << 20;
	setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
	if (sock == -1 || bind(sock, (struct sockaddr *)&addr, sizeof addr) == -1) {
		perror("forward_bench: socket");
		return 1;
	}
	std::atomic<long> received{0};
	// The peer takes what comes in batches, so that its own cost stays small.
	std::thread reader([&] {
		static char bufs[64][8192];
		struct iovec iov[64];
		struct mmsghdr hdrs[64];
		for (;;) {
			for (int i = 0; i < 64; i++) {
				iov[i] = {bufs[i], sizeof bufs[i]};
				hdrs[i] = {};
				hdrs[i].msg_hdr.msg_iov = &iov[i];
				hdrs[i].msg_hdr.msg_iovlen = 1;
			}
			int got = recvmmsg(sock, hdrs, 64, MSG_WAITFORONE, nullptr);
			if (got <= 0 || hdrs[0].msg_len == 0)
				break;
			received += got;
		}
	});

	Agent plain, forwarding;
	if (!start_agent(suite, {}, &plain) || !start_agent(suite, {"-S", sock_path}, &forwarding)) {
		fprintf(stderr, "forward_bench: an agent did not come up\n");
		return 1;
	}
	printf("before: %s\n", machine_load().c_str());
	Row drain{"agent's drain with forwarding", "reports/s", {}, "the same agent without forwarding", {}, {}, kGoal,
		  true};
	Row sent{"messages the socket received", "per round", {}, "reports sent", {}, {}, 0, true};
	Series after;	// the forwarder's rate on what it held after the flood
	for (int r = 0; r < rounds + 1; r++) {
		// Which agent goes first alternates from round to round.
		long before = received.load();
		double a = 0, b = 0, held_rate = 0;
		if (r % 2 == 0) {
			a = drain_rate(plain, r);
			b = drain_rate(forwarding, r);
			held_rate = settle(received);
		} else {
			b = drain_rate(forwarding, r);
			held_rate = settle(received);
			a = drain_rate(plain, r);
		}
		long got = received.load() - before;
		if (r == 0)
			continue;	// warm-up
		drain.add(b, a);
		sent.add((double)got, kReports + 1);
		after.add(held_rate);
		printf("round %d: %10.0f reports/s without forwarding, %10.0f with (%.3f); %ld messages received\n", r, a,
		       b, a > 0 ? b / a : 0, got);
	}
	plain.process->stop(SIGTERM);
	forwarding.process->stop(SIGTERM);
	shutdown(sock, SHUT_RDWR);
	reader.join();
	close(sock);

	print_table({drain, sent}, rounds);
	printf("forwarding of what the buffer held after each flood, messages/s: %.0f (%.0f-%.0f)\n", after.median(),
	       after.low(), after.high());
	printf("after: %s\n", machine_load().c_str());
	return 0;
}
