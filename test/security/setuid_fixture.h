// The fixture of the attacks on the set-user-id launcher and the root agent,
// run for real: a world-traversable temporary suite holds a set-user-id root
// copy of the launcher's test build (whose built-in pid file lies in the
// suite, since the setting is ignored in secure execution), run as user 65534
// through as_nobody. Every fixture first proves, through a legitimate launch,
// that the copy really gains root; where the set-user-id bit cannot take
// effect the test fails. Each case checks what ran, what outside the suite was
// touched, owners and modes, the message and the exit status.
#ifndef TEST_SECURITY_SETUID_FIXTURE_H
#define TEST_SECURITY_SETUID_FIXTURE_H

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace setuid_test {

constexpr uid_t kNobody = 65534;

// Copies a file with its modification time (a catalogue must not look older
// than its message file by the order of copying), then sets its mode.
void copy_keeping_time(const std::string &from, const std::string &to, mode_t mode);

struct FileState {
	bool exists = false;
	mode_t mode = 0;
	uid_t uid = 0;
	off_t size = 0;
	struct timespec mtime = {};
	std::string content;
	bool operator==(const FileState &o) const
	{
		return exists == o.exists && mode == o.mode && uid == o.uid && size == o.size &&
		       mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
	}
};

FileState file_state(const std::string &path);

// The value of a field ("Uid:", "Umask:") of /proc/PID/status.
std::string status_field(pid_t pid, const std::string &field);

std::vector<std::string> environment_of(pid_t pid);

class SetuidLauncher : public ::testing::Test {
protected:
	std::string top;	// the temporary folder, world-traversable
	std::string suite, bin, logs, options, locale, pidfile, log;
	std::string user;	// a folder of user 65534's
	std::string victim;	// root's, outside the suite
	std::string secret;
	std::vector<int> user_queues;

	void SetUp() override;
	void TearDown() override;

	void write_root_file(const std::string &path, const std::string &content, mode_t mode);

	// Runs argv as user 65534 from the user's folder with the test's
	// environment, without any key file setting unless env gives one.
	ts::ProcessResult as_nobody(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
				    const std::vector<std::string> &helper_options = {});

	pid_t agent_pid();

	// The agent, stopped by its pid; it removes its queues and pid file.
	void stop_agent();

	// Waits until the kernel has no run going (a launch before may have
	// started one).
	bool kernel_idle();

	bool log_has_line_starting(const std::string &start);

	// Files the planted programs leave when one of them ran.
	std::vector<std::string> markers();
};

}  // namespace setuid_test

#endif
