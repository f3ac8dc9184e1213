#include "rsyslog_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

constexpr const char *kRsyslogd = "/usr/sbin/rsyslogd";

}  // namespace

RsyslogPeer::RsyslogPeer()
{
	std::string socket = dir_.file("log");
	mkdir(dir_.file("work").c_str(), 0700);
	// Every syslog(3) message as its text alone, no rate limit, written as
	// it comes. The agent's socket is the input an installation gives it
	// (RFC 5424 parser), its messages kept whole in a file of their own.
	std::ofstream(dir_.file("rsyslog.conf"))
		<< "global(workDirectory=\"" << dir_.file("work") << "\")\n"
		<< "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
		<< "ruleset(name=\"agent\") {\n"
		<< "  action(type=\"omfile\" file=\"" << forwarded() << "\" template=\"RSYSLOG_SyslogProtocol23Format\")\n"
		<< "}\n"
		<< "input(type=\"imuxsock\" Socket=\"" << socket << "\" RateLimit.Interval=\"0\")\n"
		<< "input(type=\"imuxsock\" Socket=\"" << agent_socket() << "\" UseSpecialParser=\"off\"\n"
		<< "  ParseHostname=\"on\" IgnoreTimestamp=\"off\" RateLimit.Interval=\"0\" Ruleset=\"agent\")\n"
		<< "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n"
		<< "*.* action(type=\"omfile\" file=\"" << output() << "\" template=\"text\")\n";
	pid_ = fork();
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		execl(kRsyslogd, kRsyslogd, "-n", "-f", dir_.file("rsyslog.conf").c_str(), "-i",
		      dir_.file("rsyslogd.pid").c_str(), (char *)nullptr);
		fprintf(stderr, "bench: execl %s: %s\n", kRsyslogd, strerror(errno));
		_exit(127);
	}
	up_ = pid_ > 0 && ts::wait_until([&] {
		      return access(socket.c_str(), F_OK) == 0 && access(agent_socket().c_str(), F_OK) == 0;
	      });
}

RsyslogPeer::~RsyslogPeer()
{
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	if (!ts::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool RsyslogPeer::redirect_syslog() const
{
	// A private /dev (a tmpfs in this namespace only) whose log entry leads
	// to the daemon's socket; the host's /dev is not touched.
	if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("bench", "/dev", "tmpfs", 0, "size=64k") != 0 ||
	    symlink(dir_.file("log").c_str(), "/dev/log") != 0) {
		fprintf(stderr, "bench: syslog not redirected: %s\n", strerror(errno));
		return false;
	}
	return true;
}
