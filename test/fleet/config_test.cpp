// The agent's configuration file and the folders its settings name: read or
// written only when they are root's, closed to others and not links.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using namespace std::chrono_literals;

// Starts the real agent program on throw-away suites and checks which settings it accepts. One
// test covers where a setting comes from: the default file, an option that wins over it, or the
// file that -c names. The others spoil one thing at a time and expect a failed exit, the reason on
// standard error and no pid file left behind. Agents that should start are held by Agent objects;
// starts that should fail go through a plain program run that collects exit code and standard
// error.
ts::ProcessResult run_agent(const Suite &suite, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {suite.bin + "/diagmond", "-f"};
	argv.insert(argv.end(), args.begin(), args.end());
	ts::ProgramOptions options;
	options.env = {suite.env()};
	options.timeout = 10s;
	return ts::run_program(argv, options);
}

TEST(AgentConfig, TheDefaultFileIsReadAndOptionsWinOverIt)
{
	Suite suite({"diagmond"});
	std::string etc = suite.dir.file("suite/kiv/etc");
	std::string from_file = suite.dir.file("m-file"), from_option = suite.dir.file("m-option");
	ASSERT_EQ(mkdir(from_file.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(from_option.c_str(), 0755), 0);
	// The comment, the blank line and the blanks around the value are there to be skipped: if the
	// trailing blanks stayed in the value, it would name another folder and kiv.prom would not
	// appear in this one.
	suite.dir.write("suite/kiv/etc/diagmond.conf",
			"# the host's settings\n\n  metrics_folder   " + from_file + "  \nresults_keep_days 3\n");
	// Modes are set outright because chmod, unlike file creation, ignores the umask; a
	// group-writable result would be refused.
	ASSERT_EQ(chmod(etc.c_str(), 0755), 0);
	ASSERT_EQ(chmod((etc + "/diagmond.conf").c_str(), 0644), 0);
	{
		Agent agent(suite);
		ASSERT_TRUE(agent.started()) << suite.log();
		EXPECT_TRUE(ts::wait_until([&] { return agent_test::file_exists(from_file + "/kiv.prom"); }));
	}
	// Removed once the first agent's block is over, so that a kiv.prom found here later can only
	// be the second agent's work.
	ASSERT_EQ(unlink((from_file + "/kiv.prom").c_str()), 0);
	{
		Agent agent(suite, {"-M", from_option});
		ASSERT_TRUE(agent.started()) << suite.log();
		EXPECT_TRUE(ts::wait_until([&] { return agent_test::file_exists(from_option + "/kiv.prom"); }));
		EXPECT_FALSE(agent_test::file_exists(from_file + "/kiv.prom"));
	}
	// -c names another file; it must be there.
	std::string other = suite.dir.write("other.conf", "syslog_buffer 8\n");
	ASSERT_EQ(chmod(other.c_str(), 0644), 0);
	ts::ProcessResult r = run_agent(suite, {"-c", suite.dir.file("missing.conf")});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_NE(r.err.find("missing.conf"), std::string::npos) << r.err;
	r = run_agent(suite, {"-c", "relative.conf"});
	// A malformed option ends with 2, a well-formed one whose file is missing with 1.
	EXPECT_EQ(r.exit_code, 2);
	EXPECT_NE(r.err.find("-c takes an absolute path"), std::string::npos) << r.err;
}

struct UnsafeCase {
	std::string what;
	std::function<void(const Suite &, const std::string &conf)> make;	// spoils the set-up
	// Searched for anywhere in standard error, so it leaves out the temporary folder's path, which
	// varies.
	std::string error;
};

TEST(AgentConfig, AFileOrFolderOthersControlStopsTheStart)
{
	const std::vector<UnsafeCase> cases = {
		{"file writable by others", [](const Suite &, const std::string &c) { chmod(c.c_str(), 0666); },
		 "diagmond.conf is writable by group or others (mode 666): refused"},
		{"file of another user", [](const Suite &, const std::string &c) { EXPECT_EQ(chown(c.c_str(), 65534, 65534), 0); },
		 "diagmond.conf is owned by uid 65534, not by the agent's user (uid 0): refused"},
		{"file is a link",
		 [](const Suite &s, const std::string &c) {
			 // The target holds a valid setting, so its contents cannot be the reason for the
			 // refusal.
			 std::string real = s.dir.write("real.conf", "syslog_buffer 8\n");
			 unlink(c.c_str());
			 EXPECT_EQ(symlink(real.c_str(), c.c_str()), 0);
		 },
		 "diagmond.conf is a symbolic link: refused"},
		{"file is a FIFO",
		 [](const Suite &, const std::string &c) {
			 // The name must be free before mkfifo. Mode 0644 passes the permission rule, which
			 // leaves the file's type as the only fault.
			 unlink(c.c_str());
			 EXPECT_EQ(mkfifo(c.c_str(), 0644), 0);
		 },
		 "diagmond.conf is not a regular file: refused"},
		{"folder writable by others",
		 [](const Suite &s, const std::string &) { chmod(s.dir.file("suite/kiv/etc").c_str(), 0777); },
		 "etc is writable by group or others (mode 777): refused"},
		{"metrics folder writable by others",
		 [](const Suite &s, const std::string &) { chmod(s.dir.file("metrics").c_str(), 0777); },
		 "metrics is writable by group or others (mode 777): refused"},
		{"metrics folder is a link",
		 [](const Suite &s, const std::string &) {
			 std::string m = s.dir.file("metrics");
			 rmdir(m.c_str());
			 // The link leads to an existing folder, so only its being a link can stop the start.
			 EXPECT_EQ(symlink(s.dir.path().c_str(), m.c_str()), 0);
		 },
		 "metrics is not a folder: refused"},
		{"a bad line", [](const Suite &s, const std::string &) { s.dir.write("suite/kiv/etc/diagmond.conf", "syslog_buffer 8\nsyslog_buffer many\n"); },
		 "diagmond.conf:2: syslog_buffer: not a number of messages from 1 to 1048576: many"},
	};
	for (const UnsafeCase &c : cases) {
		SCOPED_TRACE(c.what);
		// A new suite for each case, so that no spoiled file or mode reaches the next one.
		Suite suite({"diagmond"});
		std::string metrics = suite.dir.file("metrics");
		ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
		std::string conf = suite.dir.write("suite/kiv/etc/diagmond.conf", "metrics_folder " + metrics + "\n");
		ASSERT_EQ(chmod(suite.dir.file("suite/kiv/etc").c_str(), 0755), 0);
		ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
		// Must follow the chmod calls: run earlier, a case's 0666 or 0777 would be set back to
		// 0644 or 0755 and the agent would start.
		c.make(suite, conf);
		ts::ProcessResult r = run_agent(suite, {});
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
		EXPECT_FALSE(agent_test::file_exists(suite.pidfile));
		EXPECT_FALSE(agent_test::file_exists(metrics + "/kiv.prom"));
	}
}

}  // namespace

namespace {

// Standard error is the journal under the init system: a setting from outside
// that start-up refuses is said there escaped, in the foreground and through
// the detached start's first process alike, and in the log when it is open.
TEST(AgentConfig, RefusedSettingsAreEscapedOnStandardError)
{
	const std::string hostile = "rel\nDiagnostic.forged.1 12/23/26 10:00:00 forged dev FATAL: x \x1b[2J\x7f\xff\xfe";
	// The line break stays but the text after it is set off by "  | ", and each control or
	// non-UTF-8 byte becomes four characters, as byte 1b becomes \x1b.
	const std::string shown = "rel\n  | Diagnostic.forged.1 12/23/26 10:00:00 forged dev FATAL: x \\x1b[2J\\x7f\\xff\\xfe";
	struct Case {
		std::vector<std::string> args;
		std::string said;
	};
	const std::vector<Case> cases = {
		{{"-f", "-S", hostile}, "diagmond: syslog_socket: not an absolute path: " + shown + "\n"},
		{{"-S", hostile}, "diagmond: syslog_socket: not an absolute path: " + shown + "\n"},
		{{"-f", "-c", hostile}, "diagmond: bad option -c " + shown + " (-c takes an absolute path"},
	};
	for (const Case &c : cases) {
		Suite suite({"diagmond"});
		// Built here and not by run_agent, which adds -f to every call; the second case needs the
		// start without it.
		std::vector<std::string> argv = {suite.bin + "/diagmond"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ts::ProgramOptions options;
		options.env = {suite.env()};
		options.timeout = 10s;
		ts::ProcessResult r = ts::run_program(argv, options);
		// The last argument is the raw hostile text, so the trace names the option before it.
		SCOPED_TRACE(c.args[c.args.size() - 2]);
		EXPECT_FALSE(r.timed_out);
		EXPECT_NE(r.exit_code, 0);
		// rfind from position 0 matches only at the very start, so nothing may be printed ahead of
		// the message.
		EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
		// Looks at the start of every line after the first. At a final line break at + 1 equals
		// the size, which compare accepts: the empty rest differs from the 11 characters of
		// "Diagnostic.".
		for (size_t at = r.err.find('\n'); at != std::string::npos; at = r.err.find('\n', at + 1))
			EXPECT_NE(r.err.compare(at + 1, 11, "Diagnostic."), 0) << r.err;
		EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
		EXPECT_FALSE(agent_test::file_exists(suite.pidfile));
	}
}

}  // namespace
