// Whatever record of the ERROR or FATAL type reaches the report queue during a
// test, the agent's views agree on whether it is one of the test's errors:
// the run's end in the log, the status reply, kiv.prom, and the results
// stream that kivcmd wait and kivcmd results read. Only a numbered report of
// the running test is; any other record (free text, a line cut short, another
// type's name, another program's report) is still in the stream, as a log.
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "run_lines.h"
#include "test_support.h"

namespace agent_test {
namespace {

struct RecordCase {
	long type;
	const char *text;
	int errors;	// the test's errors in every view
};

const RecordCase kRecords[] = {
	{2, "Diagnostic.waiter.6000 01/02/27 03:04:05 waiter cpu ERROR: x", 1},
	{1, "Diagnostic.waiter.sub.8000 01/02/27 03:04:05 waiter.2(P1) cpu FATAL: the fan stopped", 1},
	// Numbered reports of the test whose other words are not the library's.
	{2, "Diagnostic.waiter.6000 x ERROR: y", 1},
	{2, "Diagnostic.waiter.6000 01/02/27 03:04:05 other cpu ERROR: y", 1},
	{2, "hello world", 0},
	{1, "hello world", 0},
	{2, "Diagnostic.waiter.99999999999999999999999 garbage", 0},
	{2, "Diagnostic.waiter", 0},
	{2, "Diagnostic.waiter.6000 01/02/27 03:04:05 waiter cpu INFO: x", 0},
	{1, "Diagnostic.waiter.6000 01/02/27 03:04:05 waiter cpu ERROR: x", 0},
	{2, "Diagnostic.memtest.6000 01/02/27 03:04:05 memtest cpu ERROR: x", 0},
	{4, "Diagnostic.waiter.6000 01/02/27 03:04:05 waiter cpu ERROR: x", 0},
};

// kiv_test_errors_total of the test in a kiv.prom text; 0 while it has none.
long prom_errors(const std::string &prom, const std::string &test)
{
	std::smatch m;
	std::regex re("\nkiv_test_errors_total\\{test=\"" + test + "\"\\} ([0-9]+)\n");
	return std::regex_search(prom, m, re) ? std::stol(m[1].str()) : 0;
}

// The stream's lines that hold text and every one of marks.
int lines_with(const std::string &stream, const std::string &text, const std::vector<std::string> &marks)
{
	int n = 0;
	std::istringstream in(stream);
	for (std::string line; std::getline(in, line);) {
		bool all = line.find("\"" + text + "\"") != std::string::npos;
		for (const std::string &mark : marks)
			all = all && line.find(mark) != std::string::npos;
		n += all;
	}
	return n;
}

TEST(ErrorRecords, EveryViewCountsTheRecordsTheKernelCountsAsTheTestsErrors)
{
	Suite suite({"diagmond", "kivcmd"});
	// A test that passes once the file its last argument names is there (the
	// kernel puts its own options first).
	const std::string release = suite.dir.file("release");
	suite.dir.write("suite/kiv/bin/waiter",
			"#!/bin/sh\nfor release; do :; done\nwhile [ ! -e \"$release\" ]; do sleep 0.05; done\n");
	ASSERT_EQ(chmod((suite.bin + "/waiter").c_str(), 0755), 0);
	suite.option_file("case.tvopt", "limit=60 waiter " + release + "\n");
	const std::string metrics = suite.dir.file("metrics");
	ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
	Agent agent(suite, {"-M", metrics});
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load case.tvopt").rfind("OK loaded ", 0), 0u);

	long prom_before = 0;
	size_t runs = 0;
	for (const RecordCase &c : kRecords) {
		const std::string what = std::to_string(c.type) + " \"" + c.text + "\"";
		unlink(release.c_str());
		ASSERT_EQ(agent.command("start").rfind("DONE started ", 0), 0u) << what;
		runs++;
		ASSERT_TRUE(ts::wait_until([&] { return test_pids(suite, "waiter").size() == runs; })) << suite.log();
		const std::string run = run_ids(suite).back();
		agent.report(c.type, c.text);
		suite.dir.write("release", "");
		// The stream: the run's verdict and the test's errors.
		EXPECT_EQ(kivcmd(suite, {"wait", run, "--timeout", "60"}).exit_code, c.errors == 0 ? 0 : 1) << what;
		const std::string stream = ts::read_file(stream_path(suite, run));
		EXPECT_EQ(step_fail_diagnoses(stream, 1), c.errors) << what << "\n" << stream;
		ts::ProcessResult table = kivcmd(suite, {"results", run});
		EXPECT_NE(table.out.find(", " + std::to_string(c.errors) + " errors, "), std::string::npos)
			<< what << "\n" << table.out;
		// What is no error of the test is still in the stream, as a log of
		// the record's severity.
		const std::string severity = c.type == 1 ? "FATAL" : c.type == 2 ? "ERROR" : "INFO";
		if (c.errors == 0) {
			EXPECT_EQ(lines_with(stream, c.text, {"\"log\":{\"severity\":\"" + severity + "\""}), 1)
				<< what << "\n" << stream;
		}
		ts::ProcessResult checked = ts::run_program({OCP_VALIDATE, stream_path(suite, run)});
		EXPECT_EQ(checked.exit_code, 0) << what << "\n" << checked.out << checked.err;

		// The log's run end and the status reply.
		const std::string counts = "1 tests run, 0 failed, " + std::to_string(c.errors) + " errors reported, run " + run;
		EXPECT_TRUE(suite.log_has("run ended: " + counts + "\n")) << what << "\n" << suite.log();
		EXPECT_EQ(agent.command("status /"),
			  "idle: last run 1 tests, 0 failed, " + std::to_string(c.errors) + " errors, run " + run)
			<< what;
		// kiv.prom, written after the test and at the run's end.
		long prom_now = prom_errors(ts::read_file(metrics + "/kiv.prom"), "waiter");
		EXPECT_EQ(prom_now - prom_before, c.errors) << what << "\n" << ts::read_file(metrics + "/kiv.prom");
		prom_before = prom_now;
	}
}

}  // namespace
}  // namespace agent_test
