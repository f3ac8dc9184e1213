// Figures of a launch: the wall time of one whole launch with the agent up
// next to a bare C program that makes the same unavoidable calls, the
// command channel's round trip next to a raw queue ping-pong, and the
// launcher's peak memory.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "control_cmd.h"
#include "keyfile.h"
#include "report_queue.h"
#include "test_support.h"

namespace {

constexpr int kLaunches = 40;
constexpr int kRoundTrips = 20000;
constexpr int kBlocks = 5;

bool kernel_idle()
{
	char *reply = kiv_cmd("status /");
	bool idle = reply != nullptr && strstr(reply, "idle") != nullptr;
	free(reply);
	return idle;
}

void wait_idle()
{
	ts::wait_until(kernel_idle, std::chrono::seconds(20));
}

// A peer that answers every request at once, so that only the channel's own
// cost shows.
pid_t start_echo(int queue)
{
	pid_t pid = fork();
	if (pid == 0) {
		static kiv_msgrec r;
		for (;;) {
			if (msgrcv(queue, &r, KIV_CMD_TEXT_SIZE, KIV_REQUEST_TYPE, MSG_NOERROR) < 0)
				_exit(0);
			r.mtype = KIV_REPLY_TYPE;
			memcpy(r.mtext, "idle", 5);
			msgsnd(queue, &r, 5, 0);
		}
	}
	return pid;
}

double kiv_cmd_round_trip_us(int n)
{
	double start = seconds_now();
	for (int i = 0; i < n; i++)
		free(kiv_cmd("status /"));
	return (seconds_now() - start) * 1e6 / n;
}

double raw_round_trip_us(int queue, int n)
{
	static kiv_msgrec r;
	double start = seconds_now();
	for (int i = 0; i < n; i++) {
		r.mtype = KIV_REQUEST_TYPE;
		memcpy(r.mtext, "status /", 9);
		msgsnd(queue, &r, KIV_CMD_TEXT_SIZE, 0);
		msgrcv(queue, &r, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, MSG_NOERROR);
	}
	return (seconds_now() - start) * 1e6 / n;
}

}  // namespace

int main()
{
	// A suite of the bench's own, with a test that only starts and ends.
	ts::SuiteCopy suite({"tolvar", "diagmond"});
	suite.add_program(NULLTEST, "nulltest");
	suite.add_catalogue("nulltest", "$set 1\n1 nothing\n");
	ts::shell("mkdir -p '" + suite.root() + "/kiv/options'");
	std::ofstream(suite.root() + "/kiv/options/null.tvopt") << "limit=10 nulltest\n";

	ts::TempDir agent_dir;
	std::string pidfile = agent_dir.file("diagmond.pid");
	std::string setting = std::string(KIV_PIDFILE_ENV) + "=" + pidfile;
	setenv(KIV_PIDFILE_ENV, pidfile.c_str(), 1);
	ts::ProgramOptions agent_options;
	agent_options.env = {setting};
	ts::BackgroundProcess agent({suite.program("diagmond"), "-f"}, agent_options);
	if (!ts::wait_until([&] { return access(pidfile.c_str(), F_OK) == 0; }) || kiv_connect() != 0) {
		fprintf(stderr, "launch_bench: the agent did not come up\n");
		return 1;
	}

	std::string msg1 = suite.locale() + "/tolvar.msg", msg2 = suite.locale() + "/libtest.msg";
	std::string cat1 = suite.locale() + "/tolvar.cat", cat2 = suite.locale() + "/libtest.cat";
	std::vector<double> launch_ms, bare_ms;
	long peak_kib = 0;
	int failures = 0;
	for (int i = 0; i < kLaunches + 3; i++) {
		wait_idle();
		RunFigures launch = run_once({suite.program("tolvar"), "-o", "null.tvopt"}, {setting}, suite.bin());
		wait_idle();
		RunFigures bare = run_once({BARE_LAUNCH, msg1, msg2, cat1, cat2, "null.tvopt"}, {setting}, suite.bin());
		failures += launch.status != 0 || bare.status != 0;
		if (i < 3)
			continue;	// warm-up
		launch_ms.push_back(launch.wall_ms);
		bare_ms.push_back(bare.wall_ms);
		if (launch.peak_kib > peak_kib)
			peak_kib = launch.peak_kib;
	}
	wait_idle();
	// The test message queue that the runs' test made on the pid file; its
	// key is taken while the file exists.
	key_t messages = ftok(pidfile.c_str(), KIV_PROJ_TESTMSG);
	agent.stop(SIGTERM);
	int messages_queue = messages == (key_t)-1 ? -1 : msgget(messages, 0);
	if (messages_queue >= 0)
		msgctl(messages_queue, IPC_RMID, nullptr);

	// The round trip, against an echo peer on a queue of its own.
	ts::KeyFile echo_key;
	ts::OwnedQueue echo_queue(echo_key.path(), KIV_PROJ_COMMAND);
	pid_t echo = start_echo(echo_queue.id());
	msgqidd = echo_queue.id();
	std::vector<double> channel_us, raw_us;
	for (int b = 0; b < kBlocks; b++) {
		channel_us.push_back(kiv_cmd_round_trip_us(kRoundTrips / kBlocks));
		raw_us.push_back(raw_round_trip_us(echo_queue.id(), kRoundTrips / kBlocks));
	}
	echo_queue.remove();
	waitpid(echo, nullptr, 0);

	double launch = median(launch_ms), bare = median(bare_ms);
	double channel = median(channel_us), raw = median(raw_us);
	printf("launch (agent up), median of %d: tolvar %.2f ms, bare C %.2f ms, ratio %.2f (goal <= 1.5)%s\n",
	       kLaunches, launch, bare, launch / bare, failures ? "  [some runs FAILED]" : "");
	printf("command round trip, median of %d blocks: kiv_cmd %.2f us, raw msgsnd/msgrcv %.2f us, ratio %.2f "
	       "(goal <= 1.1)\n",
	       kBlocks, channel, raw, channel / raw);
	printf("tolvar peak memory: %ld KiB (goal <= 4096 KiB)\n", peak_kib);
	return failures ? 1 : 0;
}
