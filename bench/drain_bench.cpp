// The agent's drain rate with the results stream on and off: two agents on
// one suite, one started with DIAGMOND_RESULTS=off, run in turn the same
// test that floods the report queue; a round is one run on each. Next to
// them, the floor: a bare reader that only takes the same records off a
// queue. Rates are reports per second from the start command to the run's
// end line in the agent's log.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "control_cmd.h"
#include "keyfile.h"
#include "table.h"
#include "report_queue.h"
#include "test_support.h"

namespace {

constexpr int kReports = 50000;
constexpr int kDefaultRounds = 11;

struct BenchAgent {
	std::string pidfile, log;
	std::unique_ptr<ts::BackgroundProcess> process;
	off_t seen = 0;		// bytes of the log already looked at

	BenchAgent(const ts::SuiteCopy &suite, const std::string &dir, bool stream)
		: pidfile(dir + "/diagmond.pid"), log(dir + "/diagmond.log")
	{
		ts::ProgramOptions o;
		o.env = {std::string(KIV_PIDFILE_ENV) + "=" + pidfile};
		if (!stream)
			o.env.push_back("DIAGMOND_RESULTS=off");
		process = std::make_unique<ts::BackgroundProcess>(std::vector<std::string>{suite.program("diagmond"), "-f"}, o);
	}

	bool up() const
	{
		return ts::wait_until([&] { return access(pidfile.c_str(), F_OK) == 0; });
	}

	std::string command(const std::string &text) const
	{
		int queue = msgget(ftok(pidfile.c_str(), KIV_PROJ_COMMAND), 0);
		static kiv_msgrec r;
		memset(r.mtext, 0, KIV_CMD_TEXT_SIZE);
		r.mtype = KIV_REQUEST_TYPE;
		snprintf(r.mtext, KIV_CMD_TEXT_SIZE, "%s", text.c_str());
		if (queue == -1 || msgsnd(queue, &r, KIV_CMD_TEXT_SIZE, 0) == -1)
			return "";
		ssize_t got = msgrcv(queue, &r, KIV_REPLY_TEXT_SIZE, KIV_REPLY_TYPE, MSG_NOERROR);
		return got < 0 ? "" : std::string(r.mtext, strnlen(r.mtext, (size_t)got));
	}

	// Waits for the next "run ended:" line past what was seen: the run's last
	// line, looked for in the log's last 4 KiB every 200 us, so that the
	// wait costs the agents little and ends close to the line's write.
	bool run_ended()
	{
		double until = seconds_now() + 120;
		while (seconds_now() < until) {
			int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
			struct stat st;
			if (fd != -1 && fstat(fd, &st) == 0 && st.st_size > seen) {
				char tail[4096];
				off_t from = std::max(seen, st.st_size - (off_t)sizeof tail);
				ssize_t got = pread(fd, tail, sizeof tail, from);
				if (got > 0 && std::string(tail, (size_t)got).find(" run ended: ") != std::string::npos) {
					close(fd);
					seen = st.st_size;
					return true;
				}
			}
			if (fd != -1)
				close(fd);
			usleep(200);
		}
		return false;
	}

	// One run of the flood: reports per second, -1 when it failed.
	double run()
	{
		double start = seconds_now();
		if (command("start").rfind("DONE", 0) != 0 || !run_ended())
			return -1;
		return kReports / (seconds_now() - start);
	}

	void stop()
	{
		key_t messages = ftok(pidfile.c_str(), KIV_PROJ_TESTMSG);
		process->stop(SIGTERM, std::chrono::seconds(20));
		int queue = messages == (key_t)-1 ? -1 : msgget(messages, 0);
		if (queue >= 0)
			msgctl(queue, IPC_RMID, nullptr);
	}
};

// The floor: the flood's own records sent to a bare reader that only
// receives them, in a process of its own.
double bare_drain_rate()
{
	ts::KeyFile key;
	ts::OwnedQueue queue(key.path(), KIV_PROJ_REPORT);
	double start = seconds_now();
	pid_t reader = fork();
	if (reader == 0) {
		static struct {
			long mtype;
			char mtext[8192];
		} r;
		for (int i = 0; i < kReports; i++)
			if (msgrcv(queue.id(), &r, sizeof r.mtext, 0, MSG_NOERROR) < 0)
				_exit(1);
		_exit(0);
	}
	RunFigures sender = run_once({FLOOD, std::to_string(kReports)}, {std::string(KIV_PIDFILE_ENV) + "=" + key.path()});
	int status = -1;
	waitpid(reader, &status, 0);
	double rate = kReports / (seconds_now() - start);
	queue.remove();
	return sender.status == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rate : -1;
}

}  // namespace

int main()
{
	const int rounds = bench_rounds(kDefaultRounds);
	ts::SuiteCopy suite({"diagmond"});
	suite.add_program(FLOOD, "flood");
	suite.add_option_file("flood.tvopt", "limit=600 flood " + std::to_string(kReports) + "\n");

	ts::TempDir on_dir, off_dir;
	BenchAgent on(suite, on_dir.path(), true), off(suite, off_dir.path(), false);
	if (!on.up() || !off.up()) {
		fprintf(stderr, "drain_bench: the agents did not come up\n");
		return 1;
	}
	if (on.command("load flood.tvopt").rfind("OK", 0) != 0 || off.command("load flood.tvopt").rfind("OK", 0) != 0) {
		fprintf(stderr, "drain_bench: flood.tvopt not loaded\n");
		return 1;
	}
	printf("before: %s\n", machine_load().c_str());
	Row stream{"agent's drain, results stream on", "reports/s", {}, "the same, stream off", {}, {}, 0.90, true};
	Row off_floor{"agent's drain, results stream off", "reports/s", {}, "bare queue reader, same sender", {}, {}, 0,
		      true};
	Row on_floor{"agent's drain, results stream on", "reports/s", {}, "bare queue reader, same sender", {}, {}, 0,
		     true};
	int failures = 0;
	for (int round = 0; round < rounds + 1; round++) {
		// Which agent goes first alternates from round to round.
		double a = round % 2 == 0 ? on.run() : off.run();
		double b = round % 2 == 0 ? off.run() : on.run();
		double on_rate = round % 2 == 0 ? a : b, off_rate = round % 2 == 0 ? b : a;
		double bare = bare_drain_rate();
		failures += on_rate < 0 || off_rate < 0 || bare < 0;
		if (round == 0)
			continue;	// warm-up
		stream.add(on_rate, off_rate);
		off_floor.add(off_rate, bare);
		on_floor.add(on_rate, bare);
	}
	on.stop();
	off.stop();

	printf("%d reports a run\n", kReports);
	print_table({stream, off_floor, on_floor}, rounds);
	printf("after: %s\n", machine_load().c_str());
	if (failures)
		printf("%d measurements FAILED\n", failures);
	return failures ? 1 : 0;
}
