// The agent as a service: the installed unit passes systemd-analyze verify,
// the agent tells the notify socket when it is ready and when it stops, and
// hwlaunch finds the unit's program in what systemctl shows.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "init_system.h"
#include "keyfile.h"
#include "peers.h"

namespace {

using agent_test::Agent;
using agent_test::Suite;
using namespace std::chrono_literals;

// Installs the build into a temporary prefix and checks the unit file that lands there, so it is
// the installed text, with its real program path, that goes to the checker. The checker then also
// gets two damaged copies, which show that a pass means something.
TEST(ServiceUnit, TheInstalledUnitPassesSystemdAnalyzeVerify)
{
	// A missing systemd-analyze fails the test instead of skipping it.
	std::string analyze = fleet_test::peer_program("systemd-analyze");
	ASSERT_NE(analyze, "") << "systemd-analyze is installed by scripts/setup.sh";
	ts::TempDir prefix;
	// cmake puts DESTDIR in front of the prefix when it installs, so a value inherited from the
	// surrounding build would move the files away from the paths read below.
	ts::ProcessResult install =
		ts::run_program({fleet_test::peer_program("cmake"), "--install", CMAKE_BINARY_DIR, "--prefix", prefix.path()},
				{{}, {"DESTDIR"}, "", 120s});
	ASSERT_EQ(install.exit_code, 0) << install.err;
	std::string unit = prefix.file("lib/systemd/system/diagmond.service");
	std::string text = ts::read_file(unit);
	// Foreground, restarted when it fails, stopped with SIGTERM to the agent.
	for (const std::string &line : {"ExecStart=" + prefix.path() + "/kiv/bin/diagmond -f\n",
					std::string("Restart=on-failure\n"), std::string("KillSignal=SIGTERM\n"),
					std::string("KillMode=mixed\n"), std::string("Type=notify\n"),
					std::string("TimeoutStartSec=30\n")})
		EXPECT_NE(text.find(line), std::string::npos) << line << text;
	EXPECT_TRUE(agent_test::file_exists(prefix.file("etc/logrotate.d/diagmond")));

	struct Case {
		std::string what, unit_text;
		bool passes;
	};
	std::string broken = text;
	// If the text is not found, find gives npos and replace throws std::out_of_range, so a changed
	// unit cannot slip through as an undamaged copy.
	broken.replace(broken.find("Type=notify"), strlen("Type=notify"), "Type=sometimes");
	std::string missing = text;
	missing.replace(missing.find("/kiv/bin/diagmond"), strlen("/kiv/bin/diagmond"), "/kiv/bin/nosuch");
	const std::vector<Case> cases = {
		{"as installed", text, true},
		// The checker does look: these fail.
		{"unknown type", broken, false},
		{"no such program", missing, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ts::TempDir dir;
		// The suffix tells systemd-analyze the unit's type, and the check below looks for this
		// same name in the error output.
		std::string path = dir.write("diagmond.service", c.unit_text);
		ts::ProcessResult r = ts::run_program({analyze, "verify", path});
		// Exit status 0 is not enough: a complaint that names diagmond.service counts as a failure
		// too. Messages about other units of the host do not change the result.
		EXPECT_EQ(r.exit_code == 0 && r.err.find("diagmond.service") == std::string::npos, c.passes)
			<< r.exit_code << " " << r.out << r.err;
	}
}

TEST(ServiceUnit, TheAgentTellsTheNotifySocketWhenReadyAndWhenStopping)
{
	Suite suite({"diagmond"});
	std::string path = suite.dir.file("notify");
	// With datagrams, one recv gives one whole notification. The socket is bound before the agent
	// starts, so the first message finds its receiver.
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_NE(sock, -1);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
	ASSERT_EQ(bind(sock, (struct sockaddr *)&addr, sizeof addr), 0);
	// Ten seconds without a message end the recv, and next() then gives "(nothing)", so a silent
	// agent fails the comparison instead of hanging the test.
	struct timeval wait = {10, 0};
	setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
	auto next = [&] {
		char buf[256];
		ssize_t n = recv(sock, buf, sizeof buf, 0);
		return n > 0 ? std::string(buf, (size_t)n) : std::string("(nothing)");
	};

	ts::ProgramOptions options;
	options.env = {suite.env(), "NOTIFY_SOCKET=" + path};
	ts::BackgroundProcess agent({suite.bin + "/diagmond", "-f"}, options);
	EXPECT_EQ(next(), "READY=1");
	// Ready means the pid file is in place.
	EXPECT_EQ(agent_test::read_pid(suite.pidfile), agent.pid());
	// STOPPING=1 waits in the socket's queue while the agent exits, so it can be read after the
	// stop has returned.
	ts::ProcessResult r = agent.stop(SIGTERM);
	EXPECT_EQ(next(), "STOPPING=1");
	EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
	EXPECT_FALSE(agent_test::file_exists(suite.pidfile));
	close(sock);
}

// The parser must not depend on the order of the properties: one case has LoadState after
// ExecStart. An empty ExecStart, a unit that is not found and a path that does not begin with "/"
// all count as no program.
TEST(ServiceUnit, HwlaunchReadsTheUnitsProgramFromSystemctlShow)
{
	struct Case {
		std::string show;
		std::string program;	// "" when none is found
	};
	const std::vector<Case> cases = {
		{"LoadState=loaded\nExecStart={ path=/opt/kiv/bin/diagmond ; argv[]=/opt/kiv/bin/diagmond -f ; "
		 "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n",
		 "/opt/kiv/bin/diagmond"},
		{"ExecStart={ path=/opt/kiv/bin/diagmond ; argv[]=/opt/kiv/bin/diagmond -f }\nLoadState=loaded\n",
		 "/opt/kiv/bin/diagmond"},
		{"LoadState=not-found\nExecStart=\n", ""},
		{"LoadState=loaded\nExecStart=\n", ""},
		{"LoadState=loaded\nExecStart={ path=relative/diagmond ; argv[]=x }\n", ""},
		{"", ""},
	};
	for (const Case &c : cases) {
		char program[4096];
		int rc = init_unit_program(c.show.c_str(), program, sizeof program);
		// The buffer is read just when the call returns 0. It starts uninitialised, so after a
		// failure an empty string stands in for it.
		EXPECT_EQ(rc == 0 ? std::string(program) : std::string(), c.program) << c.show;
	}
}

// Three outcomes are told apart: a path set in the unit, the built-in default when the variable is
// not set there, and a failure when it is set to something that cannot be used. A caller must not
// take the third for the second.
TEST(ServiceUnit, HwlaunchReadsTheUnitsKeyFileFromSystemctlShow)
{
	struct Case {
		std::string show;
		std::string keyfile;	// "" when it cannot be told
	};
	const std::string fallback = KIV_PIDFILE_DEFAULT;
	// The name has to begin an assignment, so OTHER_DIAGMOND_PIDFILE does not count. Of two
	// assignments the later one wins, as in systemd: /a/x.pid and then /b/y.pid gives /b/y.pid.
	const std::vector<Case> cases = {
		{"LoadState=loaded\n", fallback},
		{"Environment=\nLoadState=loaded\n", fallback},
		{"LoadState=loaded\nEnvironment=DIAGMOND_PIDFILE=/tmp/k/diagmond.pid\nExecStart=\n", "/tmp/k/diagmond.pid"},
		{"Environment=A=1 DIAGMOND_PIDFILE=/a/x.pid B=2\n", "/a/x.pid"},
		{"Environment=DIAGMOND_PIDFILE=/a/x.pid DIAGMOND_PIDFILE=/b/y.pid\n", "/b/y.pid"},
		{"Environment=OTHER_DIAGMOND_PIDFILE=/a/x.pid\n", fallback},
		// Another setting's quoted value only mentions it.
		{"Environment=\"OPTS=-v DIAGMOND_PIDFILE=/x/y.pid -q\" B=2\n", fallback},
		// As systemctl prints values with a blank or an escape: not compared.
		{"Environment=\"DIAGMOND_PIDFILE=/tmp/a b/x.pid\" OTHER=1\n", ""},
		{"Environment=\"DIAGMOND_PIDFILE=/tmp/c\\\\d\" OTHER=1\n", ""},
		{"Environment=DIAGMOND_PIDFILE=relative.pid\n", ""},
		{"Environment=DIAGMOND_PIDFILE=\n", ""},
	};
	for (const Case &c : cases) {
		char keyfile[4096];
		int rc = init_unit_keyfile(c.show.c_str(), keyfile, sizeof keyfile);
		EXPECT_EQ(rc == 0 ? std::string(keyfile) : std::string(), c.keyfile) << c.show;
	}
	// The path has 16 characters and needs 17 bytes with its end mark. With room for 8 the call
	// must return -1, not a shortened path that names another file.
	char small[8];
	EXPECT_EQ(init_unit_keyfile("Environment=DIAGMOND_PIDFILE=/a/long/name.pid\n", small, sizeof small), -1);
}

}  // namespace
