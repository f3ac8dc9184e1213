/*
 * Times the project's programs and its command channel against plain counterparts and returns each
 * round as a PairFigures. The launch and start-up rounds alternate the two programs, take the
 * median of the wall times, keep the highest memory peak and count nonzero exit statuses. The
 * channel round needs a live EchoPeer, whose forked child answers on a message queue of its own,
 * and points the global msgqidd at that queue while it runs.
 */
#include "launch_figures.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "bench_util.h"
#include "control_cmd.h"
#include "keyfile.h"
#include "request_id.h"

namespace {

// No reply counts as busy, so wait_idle keeps polling while the agent does not answer.
bool kernel_idle()
{
	char *reply = kiv_cmd("status /");
	bool idle = reply != nullptr && strstr(reply, "idle") != nullptr;
	free(reply);
	return idle;
}

}  // namespace

void wait_idle()
{
	ts::wait_until(kernel_idle, std::chrono::seconds(20));
}

SuiteUnderTest::SuiteUnderTest()
{
	suite.add_program(NULLTEST, "nulltest");
	suite.add_catalogue("nulltest", "$set 1\n1 nothing\n");
	suite.add_option_file("null.tvopt", "limit=10 nulltest\n");
}

PairFigures launch_round(const SuiteUnderTest &s, const std::string &agent_setting, int runs)
{
	std::string loc = s.suite.locale();
	std::vector<std::string> floor_argv = {FLOOR_LAUNCH, s.suite.program("diagmond"), loc + "/tolvar.msg",
					       loc + "/libtest.msg", loc + "/tolvar.cat", loc + "/libtest.cat",
					       "null.tvopt"};
	std::vector<double> project, floor;
	PairFigures f;
	for (int i = 0; i < runs; i++) {
		// A launch must not begin while the kernel still runs the previous one, or the two could
		// overlap and spoil the wall time; hence a wait before each program.
		wait_idle();
		RunFigures a = run_once({s.suite.program("tolvar"), "-o", "null.tvopt"}, {agent_setting}, s.suite.bin());
		wait_idle();
		RunFigures b = run_once(floor_argv, {agent_setting}, s.suite.bin());
		f.failures += (a.status != 0) + (b.status != 0);
		project.push_back(a.wall_ms);
		floor.push_back(b.wall_ms);
		f.project_peak_kib = std::max(f.project_peak_kib, a.peak_kib);
		f.floor_peak_kib = std::max(f.floor_peak_kib, b.peak_kib);
	}
	wait_idle();
	f.project = median(project);
	f.floor = median(floor);
	return f;
}

PairFigures startup_round(const SuiteUnderTest &s, const std::string &keyfile_setting, int runs)
{
	std::string loc = s.suite.locale();
	std::vector<std::string> floor_argv = {FLOOR_STARTUP, loc + "/nulltest.msg", loc + "/libtest.msg",
					       loc + "/nulltest.cat", loc + "/libtest.cat"};
	std::vector<double> project, floor;
	PairFigures f;
	for (int i = 0; i < runs; i++) {
		RunFigures a = run_once({s.suite.program("nulltest")}, {keyfile_setting});
		RunFigures b = run_once(floor_argv, {keyfile_setting});
		f.failures += (a.status != 0) + (b.status != 0);
		project.push_back(a.wall_ms);
		floor.push_back(b.wall_ms);
		f.project_peak_kib = std::max(f.project_peak_kib, a.peak_kib);
		f.floor_peak_kib = std::max(f.floor_peak_kib, b.peak_kib);
	}
	f.project = median(project);
	f.floor = median(floor);
	return f;
}

EchoPeer::EchoPeer()
{
	// Made before the fork, so that parent and child hold the same id. On failure pid_ stays -1
	// and the destructor has nothing to undo.
	queue_ = msgget(ftok(key_.path().c_str(), KIV_PROJ_COMMAND), IPC_CREAT | IPC_EXCL | 0600);
	if (queue_ < 0)
		return;
	pid_ = fork();
	if (pid_ == 0) {
		static kiv_msgrec r;
		for (;;) {
			if (msgrcv(queue_, &r, KIV_CMD_TEXT_SIZE, KIV_REQUEST_TYPE, MSG_NOERROR) < 0)
				_exit(0);
			// Answers as the agent does: the request's number, when it
			// carries one, follows the reply's zero.
			char id[KIV_REQUEST_ID_SIZE];
			size_t cmd_len = strnlen(r.mtext, KIV_CMD_TEXT_SIZE);
			size_t id_len = cmd_len < KIV_CMD_TEXT_SIZE
						? kiv_request_id_parse(r.mtext + cmd_len + 1,
								       KIV_CMD_TEXT_SIZE - cmd_len - 1, nullptr)
						: 0;
			// Set aside first because the reply is built in the same buffer: after "status /" the
			// id starts at offset 9, and it goes back at offset 5, where a longer id would overlap
			// itself.
			if (id_len > 0)
				memcpy(id, r.mtext + cmd_len + 1, id_len);
			r.mtype = KIV_REPLY_TYPE;
			memcpy(r.mtext, "idle", 5);
			memcpy(r.mtext + 5, id, id_len);
			msgsnd(queue_, &r, 5 + id_len, 0);
		}
	}
}

EchoPeer::~EchoPeer()
{
	// Removal comes before the wait: the child blocks in msgrcv and exits only when that call
	// fails, so waiting first would hang.
	if (queue_ >= 0)
		msgctl(queue_, IPC_RMID, nullptr);	// ends the peer's receive
	if (pid_ > 0)
		waitpid(pid_, nullptr, 0);
}

PairFigures channel_round(const EchoPeer &peer, int trips)
{
	// Blocks of each in turn, so that both see the same moments of the
	// machine's load.
	constexpr int kBlocks = 10;
	PairFigures f;
	int saved = msgqidd;
	msgqidd = peer.queue();
	static kiv_msgrec r;
	double channel_s = 0, raw_s = 0;
	// Integer division: 1005 trips give 100 per block, and the averages below divide by the 1000
	// really made. At least 10 trips are needed for a nonzero divisor.
	int per_block = trips / kBlocks;
	for (int b = 0; b < kBlocks; b++) {
		double start = seconds_now();
		for (int i = 0; i < per_block; i++)
			free(kiv_cmd("status /"));
		channel_s += seconds_now() - start;

		start = seconds_now();
		for (int i = 0; i < per_block; i++) {
			r.mtype = KIV_REQUEST_TYPE;
			memcpy(r.mtext, "status /", 9);
			if (msgsnd(peer.queue(), &r, KIV_CMD_TEXT_SIZE, 0) != 0 ||
			    msgrcv(peer.queue(), &r, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, MSG_NOERROR) < 0)
				f.failures++;
		}
		raw_s += seconds_now() - start;
	}
	f.project = channel_s * 1e6 / (per_block * kBlocks);
	f.floor = raw_s * 1e6 / (per_block * kBlocks);
	msgqidd = saved;
	return f;
}
