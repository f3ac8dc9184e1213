// diagmond.log under the real logrotate with the installed configuration,
// while reports keep coming, and rotated early when it outgrows its bound.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using namespace std::chrono_literals;

// The sequence numbers of the report lines "Diagnostic.rot.N ..." in a file,
// with how often each is there.
std::multiset<int> sequence_numbers(const std::string &path)
{
	std::multiset<int> seen;
	std::istringstream in(ts::read_file(path));
	for (std::string line; std::getline(in, line);)
		if (line.rfind("Diagnostic.rot.", 0) == 0)
			seen.insert(std::stoi(line.substr(strlen("Diagnostic.rot."))));
	return seen;
}

std::string report(int n)
{
	return "Diagnostic.rot." + std::to_string(n) + " 12/23/26 21:00:00 rot dev INFO: line";
}

// The installed configuration, on this suite's log folder.
std::string installed_configuration(const Suite &suite)
{
	std::string conf = ts::read_file(std::string(PROJECT_SOURCE_DIR) + "/packaging/logrotate/diagmond");
	const std::string installed = "/var/opt/ORVWhwdiag/logs";
	EXPECT_NE(conf.find(installed), std::string::npos);
	for (size_t at; (at = conf.find(installed)) != std::string::npos;)
		conf.replace(at, installed.size(), suite.logdir);
	return conf;
}

TEST(LogRotation, NoLineIsLostAndNoneGoesToTheRotatedFileAfterTheReopen)
{
	Suite suite({"diagmond"});
	std::string conf_path = suite.dir.write("logrotate.conf", installed_configuration(suite));
	std::string state = suite.dir.file("logrotate.state");

	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	std::atomic<int> sent{0};
	std::atomic<bool> go{true};
	std::thread sender([&] {
		while (go) {
			agent.report(4, report(sent));
			sent++;
			usleep(500);
		}
	});
	ASSERT_TRUE(ts::wait_until([&] { return sent > 200; }));
	ts::ProcessResult r = ts::run_program({fleet_test::peer_program("logrotate"), "-f", "-s", state, conf_path});
	bool reopened = suite.log_has("log reopened (signal SIGHUP)");
	// Every report begun from here on was sent after the reopen; the one
	// numbered `sent` may have gone before it, its count not yet raised.
	int after_reopen = sent + 1;
	ASSERT_TRUE(ts::wait_until([&] { return sent > after_reopen + 200; }));
	go = false;
	sender.join();
	EXPECT_EQ(r.exit_code, 0) << r.err;
	ASSERT_TRUE(reopened) << suite.log();

	std::string rotated = suite.logfile + ".1";
	ASSERT_TRUE(agent_test::file_exists(rotated));
	ASSERT_TRUE(ts::wait_until([&] {
		return sequence_numbers(rotated).size() + sequence_numbers(suite.logfile).size() >= (size_t)sent.load();
	}));
	std::multiset<int> old_lines = sequence_numbers(rotated), new_lines = sequence_numbers(suite.logfile);
	EXPECT_GT(old_lines.size(), 0u);
	EXPECT_GT(new_lines.size(), 0u);
	// Every line once, in one of the two files.
	for (int n = 0; n < sent; n++)
		EXPECT_EQ(old_lines.count(n) + new_lines.count(n), 1u) << n;
	// Nothing the agent logged after the reopen is in the rotated file.
	EXPECT_LT(*old_lines.rbegin(), after_reopen);
	EXPECT_EQ(ts::read_file(rotated).find("log reopened"), std::string::npos);
	// The new file begins with the line that marks the reopen.
	std::string fresh = ts::read_file(suite.logfile);
	EXPECT_NE(fresh.substr(0, fresh.find('\n')).find("log reopened (signal SIGHUP)"), std::string::npos)
		<< fresh.substr(0, 400);
	// The new file is the one logrotate created: root's, 0644.
	struct stat st;
	ASSERT_EQ(stat(suite.logfile.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A flood of reports cannot grow the log without bound until the week is
// out: once it is over maxsize, the next logrotate run rotates it. The
// installed bound, made small here so that the test writes little.
TEST(LogRotation, ALogOverItsBoundIsRotatedBeforeTheWeekIsOut)
{
	Suite suite({"diagmond"});
	std::string conf = installed_configuration(suite);
	const std::string bound = "\tmaxsize 100M\n";
	size_t at = conf.find(bound);
	ASSERT_NE(at, std::string::npos) << conf;
	conf.replace(at, bound.size(), "\tmaxsize 64k\n");
	std::string conf_path = suite.dir.write("logrotate.conf", conf);
	std::string state = suite.dir.file("logrotate.state");
	std::string rotated = suite.logfile + ".1";
	const std::vector<std::string> logrotate = {fleet_test::peer_program("logrotate"), "-s", state, conf_path};

	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	agent.report(4, report(0));
	ASSERT_TRUE(suite.log_has("Diagnostic.rot.0 "));
	// Under the bound, in the week of its first sight: left as it is.
	ts::ProcessResult r = ts::run_program(logrotate);
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_FALSE(agent_test::file_exists(rotated));
	EXPECT_NE(ts::read_file(state).find(suite.logfile), std::string::npos) << ts::read_file(state);

	const std::string filler(900, 'f');
	int n = 1;
	auto log_size = [&] {
		struct stat st;
		return stat(suite.logfile.c_str(), &st) == 0 ? st.st_size : 0;
	};
	while (log_size() <= 64 * 1024 && n < 1000)
		agent.report(4, report(n++) + " " + filler);
	ASSERT_TRUE(ts::wait_until([&] { return log_size() > 64 * 1024; })) << n;
	r = ts::run_program(logrotate);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	ASSERT_TRUE(agent_test::file_exists(rotated));
	EXPECT_GT(ts::read_file(rotated).size(), 64u * 1024);
	EXPECT_TRUE(suite.log_has("log reopened (signal SIGHUP)"));
}

}  // namespace
