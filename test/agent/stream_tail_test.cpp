// Streams left without an end that the next agent finds in its results
// folder, each read only in part: a stream with a hole of a gigabyte before
// its last lines, a tail of zeros or a long tail without a newline. The
// agent starts and drains as fast as with a clean folder (it reads only a
// bounded part of each file, counted in /proc/PID/io), cuts only a tail that
// can be a line its writer did not finish, and leaves a file whose tail is
// not its own as it is, saying so in its log.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

constexpr off_t kGiB = 1024L * 1024 * 1024;
// Far more than a bounded tail, far less than a file of a gigabyte.
constexpr long kReadBound = 16L * 1024 * 1024;


// Bytes the process has read with read(2) and its kin so far.
long bytes_read(pid_t pid)
{
	std::istringstream io(ts::read_file("/proc/" + std::to_string(pid) + "/io"));
	std::string key;
	long value;
	while (io >> key >> value)
		if (key == "rchar:")
			return value;
	return -1;
}

// The lines a real agent writes for a run of the waiter until it is killed
// while the test runs: schemaVersion, testRunStart, the step's start, ...
std::string killed_run_lines(Suite &suite, std::string *run)
{
	const std::string go = suite.dir.file("go");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor go; do :; done\nwhile [ ! -e \"$go\" ]; do sleep 0.01; done\n");
	chmod((suite.bin + "/waiter").c_str(), 0755);
	suite.option_file("wait.tvopt", "waiter " + go + "\n");
	Agent agent(suite);
	if (!agent.started())
		return "";
	agent.command("load wait.tvopt");
	agent.command("start");
	ts::wait_until([&] { return started_run(suite) != ""; });
	*run = started_run(suite);
	const std::string stream = stream_path(suite, *run);
	ts::wait_until([&] { return ts::read_file(stream).find("testStepStart") != std::string::npos; });
	agent.stop(SIGKILL);
	suite.dir.write("go", "");	// the test ends too
	ts::wait_until([&] { return started_test(suite, "waiter") == 0 || process_gone(started_test(suite, "waiter")); });
	return ts::read_file(stream);
}

// len bytes of the file from offset (fewer at its end).
std::string read_part(const std::string &path, off_t offset, size_t len)
{
	std::string buf(len, '\0');
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ssize_t got = fd == -1 ? -1 : pread(fd, &buf[0], len, offset);
	if (fd != -1)
		close(fd);
	buf.resize(got > 0 ? (size_t)got : 0);
	return buf;
}

std::string read_tail(const std::string &path, size_t len)
{
	off_t size = file_size(path);
	return read_part(path, size > (off_t)len ? size - (off_t)len : 0, len);
}

void append(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::app);
	out << bytes;
}

void extend(const std::string &path, off_t size)
{
	ASSERT_EQ(truncate(path.c_str(), size), 0) << "truncate " << path << ": " << strerror(errno);
}

enum class Shape {
	torn_line,		// whole lines, then part of one
	long_tail,		// whole lines, then 2 MB without a newline
	zero_tail,		// whole lines, then a hole to 30 GB
	hole_before_last	// first lines, a hole of a GB, a newline, the last lines
};

struct TailCase {
	const char *name;
	Shape shape;
	bool ended;	// the agent ends it; else it is left as it is
};

const TailCase kCases[] = {
	{"ATornLastLineIsCutAndTheStreamEnded", Shape::torn_line, true},
	{"ALongTailWithoutANewlineIsLeftAsItIs", Shape::long_tail, false},
	{"ATailOfZerosIsLeftAsItIs", Shape::zero_tail, false},
	{"AHoleBeforeTheLastLinesIsNotRead", Shape::hole_before_last, true},
};

class StreamTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(StreamTail, TheNextAgentReadsOnlyATailAndCutsOnlyATornLine)
{
	const TailCase &c = GetParam();
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::string run;
	const std::string lines = killed_run_lines(suite, &run);
	ASSERT_NE(lines.find("testStepStart"), std::string::npos) << lines << suite.log();
	ASSERT_EQ(lines.back(), '\n');
	const std::string stream = stream_path(suite, run);
	const size_t second_end = lines.find('\n', lines.find('\n') + 1) + 1;
	switch (c.shape) {
	case Shape::torn_line:
		append(stream, "{\"sequenceNumber\":99,\"timest");
		break;
	case Shape::long_tail:
		append(stream, std::string(2 * 1024 * 1024, 'x'));
		break;
	case Shape::zero_tail:
		ASSERT_NO_FATAL_FAILURE(extend(stream, 30 * kGiB));
		break;
	case Shape::hole_before_last:
		ASSERT_NO_FATAL_FAILURE(extend(stream, (off_t)second_end));
		ASSERT_NO_FATAL_FAILURE(extend(stream, kGiB));
		append(stream, "\n" + lines.substr(second_end));
		break;
	}
	const off_t before = file_size(stream);

	Agent agent(suite);
	ASSERT_TRUE(agent.started()) << suite.log();
	EXPECT_LT(bytes_read(agent.pid()), kReadBound);
	const std::string name = "results/" + run + ".jsonl";
	if (c.ended) {
		ASSERT_TRUE(suite.log_has(name + ": the run was cut off by the end of the previous agent")) << suite.log();
		std::string tail = read_tail(stream, 4096);
		EXPECT_NE(tail.find("\"symptom\":\"agent-gone\""), std::string::npos) << tail;
		EXPECT_NE(tail.find("\"testRunEnd\":{\"status\":\"ERROR\",\"result\":\"FAIL\"}"), std::string::npos) << tail;
		if (c.shape == Shape::torn_line) {
			// Cut back to its whole lines, and ended on from them.
			EXPECT_EQ(ts::read_file(stream).rfind(lines, 0), 0u);
			ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
			EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err;
		}
	} else {
		ASSERT_TRUE(suite.log_has(name + " not checked: ")) << suite.log();
		EXPECT_EQ(file_size(stream), before);
		EXPECT_EQ(read_part(stream, 0, lines.size()), lines);
	}
	ts::ProcessResult r = agent.stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(LeftOpen, StreamTail, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<TailCase> &param) { return std::string(param.param.name); });

// Streams left without an end whose numbering the agent cannot go on from:
// the last line's sequence number is replaced by one out of range, or by one
// that does not follow on from the line before. The next agent leaves each
// as it is, saying so; a stream numbered as its writer left it is ended, and
// what the agent leaves passes the OCP checker.
enum class Seq {
	as_written,	// the writer's own number
	long_max,	// the largest long
	negative,
	past_long,	// more digits than a long holds
	past_exact,	// 2^53: beyond what a reader keeping doubles holds exactly
	skips_one,	// two more than the line before
	repeats	// the same as the line before
};

struct SeqCase {
	const char *name;
	Seq seq;
};

const SeqCase kSeqCases[] = {
	{"TheWritersOwnNumberingIsEndedOnFrom", Seq::as_written},
	{"TheLargestLongIsLeftAsItIs", Seq::long_max},
	{"ANegativeNumberIsLeftAsItIs", Seq::negative},
	{"ANumberPastALongIsLeftAsItIs", Seq::past_long},
	{"ANumberPastExactDoublesIsLeftAsItIs", Seq::past_exact},
	{"ANumberThatSkipsOneIsLeftAsItIs", Seq::skips_one},
	{"ANumberThatRepeatsIsLeftAsItIs", Seq::repeats},
};

class StreamSeq : public ::testing::TestWithParam<SeqCase> {};

TEST_P(StreamSeq, TheNextAgentEndsOnlyAStreamNumberedOnFromItsLines)
{
	const SeqCase &c = GetParam();
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::string run;
	const std::string lines = killed_run_lines(suite, &run);
	ASSERT_NE(lines.find("testStepStart"), std::string::npos) << lines << suite.log();
	ASSERT_EQ(lines.back(), '\n');
	const std::string key = "{\"sequenceNumber\":";
	const size_t last = lines.rfind('\n', lines.size() - 2) + 1;
	ASSERT_EQ(lines.compare(last, key.size(), key), 0) << lines;
	const size_t digits = last + key.size();
	const size_t comma = lines.find(',', digits);
	const long written = std::stol(lines.substr(digits, comma - digits));
	ASSERT_GT(written, 0);
	std::string seq;
	switch (c.seq) {
	case Seq::as_written:
		seq = std::to_string(written);
		break;
	case Seq::long_max:
		seq = std::to_string(LONG_MAX);
		break;
	case Seq::negative:
		seq = "-" + std::to_string(written);
		break;
	case Seq::past_long:
		seq = std::to_string(LONG_MAX) + "0";
		break;
	case Seq::past_exact:
		seq = std::to_string(1L << 53);
		break;
	case Seq::skips_one:
		seq = std::to_string(written + 1);
		break;
	case Seq::repeats:
		seq = std::to_string(written - 1);
		break;
	}
	const std::string crafted = lines.substr(0, digits) + seq + lines.substr(comma);
	const std::string stream = stream_path(suite, run);
	{
		std::ofstream out(stream, std::ios::binary | std::ios::trunc);
		out << crafted;
		ASSERT_TRUE(out.flush()) << stream;
	}

	Agent agent(suite);
	ASSERT_TRUE(agent.started()) << suite.log();
	const std::string name = "results/" + run + ".jsonl";
	const std::string left = ts::read_file(stream);
	if (c.seq == Seq::as_written) {
		ASSERT_TRUE(suite.log_has(name + ": the run was cut off by the end of the previous agent")) << suite.log();
		EXPECT_EQ(left.rfind(crafted, 0), 0u);
		EXPECT_NE(left.find(key + std::to_string(written + 1) + ","), std::string::npos) << left;
		EXPECT_NE(left.find("\"testRunEnd\":{\"status\":\"ERROR\",\"result\":\"FAIL\"}"), std::string::npos)
			<< left;
		ts::ProcessResult check = ts::run_program({OCP_VALIDATE, stream});
		EXPECT_TRUE(check.exited && check.exit_code == 0) << check.out << check.err;
	} else {
		ASSERT_TRUE(suite.log_has(name + " not checked: ")) << suite.log();
		EXPECT_TRUE(left == crafted) << left;
		EXPECT_EQ(left.find("testRunEnd"), std::string::npos) << left;
	}
	ts::ProcessResult r = agent.stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(LeftOpen, StreamSeq, ::testing::ValuesIn(kSeqCases),
			 [](const ::testing::TestParamInfo<SeqCase> &param) { return std::string(param.param.name); });

// Makes the killed run's stream larger than an agent under the size limit
// below may write: its second line's end, a hole up to 1 GiB, the rest.
void make_too_large_to_end(const std::string &stream, const std::string &lines)
{
	const size_t second_end = lines.find('\n', lines.find('\n') + 1) + 1;
	ASSERT_NO_FATAL_FAILURE(extend(stream, (off_t)second_end));
	ASSERT_NO_FATAL_FAILURE(extend(stream, kGiB));
	append(stream, "\n" + lines.substr(second_end));
}

// Starts an agent whose file-size limit is below such a stream's size.
void start_under_size_limit(Suite &suite, std::unique_ptr<Agent> *agent)
{
	struct rlimit old_lim;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
	struct rlimit lim = old_lim;
	lim.rlim_cur = kGiB / 2;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0) << strerror(errno);
	*agent = std::make_unique<Agent>(suite);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_lim), 0) << strerror(errno);
}

// A stream that owes its end and cannot take it (larger than the agent may
// write) is not read again at each retry: the reports of the agent's drains
// cost no reads of it.
TEST(StreamTailRetry, AnEndThatCannotBeWrittenYetIsRetriedWithoutReadingTheStreamAgain)
{
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::string run;
	const std::string lines = killed_run_lines(suite, &run);
	ASSERT_NE(lines.find("testStepStart"), std::string::npos) << lines << suite.log();
	const std::string stream = stream_path(suite, run);
	ASSERT_NO_FATAL_FAILURE(make_too_large_to_end(stream, lines));

	std::unique_ptr<Agent> agent;
	ASSERT_NO_FATAL_FAILURE(start_under_size_limit(suite, &agent));
	struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
	ASSERT_TRUE(agent->started()) << suite.log();
	const std::string name = "results/" + run + ".jsonl";
	ASSERT_TRUE(suite.log_has(name + " has no end, and it cannot be written yet: ")) << suite.log();
	const long at_start = bytes_read(agent->pid());
	// Drains more than a second apart: each may retry the end.
	for (int i = 0; i < 3; i++) {
		usleep(1100 * 1000);
		agent->report(4, "Diagnostic.waiter." + std::to_string(i) + " a report");
		ASSERT_TRUE(ts::wait_until([&] { return queue_messages(agent->report_queue()) == 0; }));
		ASSERT_TRUE(suite.log_has("Diagnostic.waiter." + std::to_string(i))) << suite.log();
	}
	EXPECT_LT(bytes_read(agent->pid()) - at_start, kReadBound);
	EXPECT_EQ(read_tail(stream, 4096).find("testRunEnd"), std::string::npos);
	EXPECT_GT(file_size(stream), kGiB);

	// Once it may write, the next retry ends the stream.
	lim.rlim_cur = RLIM_INFINITY;
	ASSERT_EQ(prlimit(agent->pid(), RLIMIT_FSIZE, &lim, nullptr), 0) << strerror(errno);
	usleep(1100 * 1000);
	agent->report(4, "Diagnostic.waiter.9 a report");
	ASSERT_TRUE(suite.log_has(name + " is ended: it is incomplete")) << suite.log();
	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

// A stream of any name the folder may hold that owes its end is retried,
// and ended, under its whole name: one just past 63 bytes, and one as long
// as a name can be.
class LongNameRetry : public ::testing::TestWithParam<size_t> {};

TEST_P(LongNameRetry, AnOwedEndIsWrittenUnderTheStreamsWholeName)
{
	const size_t len = GetParam();
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::string run;
	const std::string lines = killed_run_lines(suite, &run);
	ASSERT_NE(lines.find("testStepStart"), std::string::npos) << lines << suite.log();
	const std::string name = std::string(len - 6, 'n') + ".jsonl";
	const std::string stream = suite.logdir + "/results/" + name;
	ASSERT_EQ(rename(stream_path(suite, run).c_str(), stream.c_str()), 0) << strerror(errno);
	ASSERT_NO_FATAL_FAILURE(make_too_large_to_end(stream, lines));

	std::unique_ptr<Agent> agent;
	ASSERT_NO_FATAL_FAILURE(start_under_size_limit(suite, &agent));
	struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
	ASSERT_TRUE(agent->started()) << suite.log();
	ASSERT_TRUE(suite.log_has("results/" + name + " has no end, and it cannot be written yet: write results/" + name +
				  ": File too large")) << suite.log();

	// Once it may write, the next retry ends it.
	lim.rlim_cur = RLIM_INFINITY;
	ASSERT_EQ(prlimit(agent->pid(), RLIMIT_FSIZE, &lim, nullptr), 0) << strerror(errno);
	usleep(1100 * 1000);
	agent->report(4, "Diagnostic.waiter.9 a report");
	ASSERT_TRUE(suite.log_has("results/" + name + " is ended: it is incomplete")) << suite.log();
	EXPECT_NE(read_tail(stream, 4096).find("\"testRunEnd\":{\"status\":\"ERROR\""), std::string::npos);
	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
}

// A stream whose end is owed and that goes meanwhile is not retried for
// ever: the next try says it is gone, and the stop leaves nothing owed.
TEST(StreamTailRetry, AnOwedStreamThatIsRemovedIsGivenUp)
{
	Suite suite({"diagmond", "reporter", "kivcmd"});
	std::string run;
	const std::string lines = killed_run_lines(suite, &run);
	ASSERT_NE(lines.find("testStepStart"), std::string::npos) << lines << suite.log();
	const std::string stream = stream_path(suite, run);
	const std::string name = run + ".jsonl";
	ASSERT_NO_FATAL_FAILURE(make_too_large_to_end(stream, lines));

	std::unique_ptr<Agent> agent;
	ASSERT_NO_FATAL_FAILURE(start_under_size_limit(suite, &agent));
	ASSERT_TRUE(agent->started()) << suite.log();
	ASSERT_TRUE(suite.log_has("results/" + name + " has no end, and it cannot be written yet")) << suite.log();

	ASSERT_EQ(unlink(stream.c_str()), 0) << strerror(errno);
	usleep(1100 * 1000);
	agent->report(4, "Diagnostic.waiter.9 a report");
	ASSERT_TRUE(suite.log_has("results/" + name + " not ended: open results/" + name +
				  ": No such file or directory"))
		<< suite.log();
	ts::ProcessResult r = agent->stop(SIGINT);
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
	// The agent has stopped: its log is whole.
	EXPECT_EQ(suite.log().find("results/" + name + " has no end: it could not be written as the agent stopped"),
		  std::string::npos)
		<< suite.log();
}

INSTANTIATE_TEST_SUITE_P(LeftOpen, LongNameRetry, ::testing::Values(64, 100, NAME_MAX),
			 [](const ::testing::TestParamInfo<size_t> &param) {
				 return "NameOf" + std::to_string(param.param) + "Bytes";
			 });

}  // namespace
}  // namespace agent_test
