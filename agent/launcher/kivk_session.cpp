#include "kivk_session.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_identity.h"
#include "control_cmd.h"
#include "ipc_trust.h"
#include "keyfile.h"
#include "privilege.h"

char cmd[KIVK_CMD_SIZE];
char *reply = nullptr;

namespace {

constexpr int kAgentStartTries = 20;
constexpr unsigned kAgentStartPauseSeconds = 1;
// Characters of the pid file's first line that are read.
constexpr int kPidLineSize = 20;
constexpr int kExitFailure = 255;

bool begins_with(const char *text, const char *word)
{
	return strncmp(text, word, strlen(word)) == 0;
}

// Formats a command into cmd and sends it; NULL when it was not sent.
__attribute__((format(printf, 1, 2))) char *send_command(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(cmd, sizeof cmd, format, ap);
	va_end(ap);
	if (len < 0 || (size_t)len >= sizeof cmd) {
		fprintf(stderr, "tolvar: kernel command too long (at most %d characters)\n",
			(int)sizeof cmd - 1);
		return nullptr;
	}
	reply = kiv_cmd(cmd);
	return reply;
}

// A regular pid file is there (only that counts, and none is opened: a FIFO
// or device put there must not hold or move anything), and it is not the
// stale one the agent was started beside.
bool new_pidfile(const struct stat *stale)
{
	struct stat st;
	if (lstat(kiv_keyfile(), &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	return stale == nullptr || st.st_dev != stale->st_dev || st.st_ino != stale->st_ino;
}

// The pid file names the agent: one that another launch started counts too.
bool agent_running(const char *diagmond)
{
	pid_t pid;
	char why[256];
	return kiv_agent_check(kiv_keyfile(), diagmond, &pid, why, sizeof why) == KIV_AGENT_RUNNING;
}

// An agent takes its lock (diagmond.lock beside the pid file) and writes its
// pid into it before it gets ready and publishes its pid file: a lock file
// that names the agent's program tells that one is starting or runs. Only a
// regular file is read.
bool agent_starting(const char *diagmond)
{
	char lock[PATH_MAX];
	if (kiv_keyfile_beside("diagmond.lock", lock, sizeof lock) != 0)
		return false;
	struct stat st;
	if (lstat(lock, &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	pid_t pid;
	char why[256];
	return kiv_agent_check(lock, diagmond, &pid, why, sizeof why) == KIV_AGENT_RUNNING;
}

}  // namespace

int check_agent(void)
{
	// The agent is the live root process running the diagmond beside this
	// launcher that the pid file names; any other pid file is stale.
	pid_t pid;
	char why[256];
	switch (kiv_agent_check(kiv_keyfile(), privilege_program("diagmond"), &pid, why, sizeof why)) {
	case KIV_AGENT_RUNNING:
		return 0;
	case KIV_AGENT_NO_PIDFILE:
		errno = ENOENT;
		perror("tolvar: Cannot open diagmond.pid");
		fflush(stderr);
		return -1;
	case KIV_AGENT_PIDFILE_ERROR:
		// Not known to be stale (a lowered limit makes the open fail while
		// the agent runs): the launch ends and nothing is removed.
		perror("tolvar: Cannot open diagmond.pid");
		fflush(stderr);
		return -2;
	case KIV_AGENT_STALE:
		break;
	}
	if (pid == 0) {
		fputs("tolvar: No pid in diagmond.pid", stdout);
		fflush(stdout);
		return -1;
	}
	fprintf(stderr, "tolvar: diagmond might be not running: diagmond.pid held pid %ld: %s\n", (long)pid, why);
	fflush(stderr);
	return -1;
}

int invoke_agent(const char *host)
{
	(void)host;
	// hwlaunch from the launcher's own folder, without a shell, in the
	// background (its own child that ends at once), with the state that
	// privilege_exec gives every program the launcher starts.
	const char *hwlaunch = privilege_program("hwlaunch");
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s", hwlaunch);
	char name[] = "hwlaunch", flag[] = "-x";
	char *argv[] = {name, flag, nullptr};
	if (privilege_prepare_child(0) != 0)
		return -1;
	char why[256];
	if (!privilege_agent_start_ok(why, sizeof why)) {
		fprintf(stderr, "tolvar: not starting diagmond: %s\n", why);
		// What the operator can do about it: the agent started by root
		// from a clean state serves every later launch, this one too.
		fputs("tolvar: start the agent as root (systemctl start diagmond, or hwlaunch -x from a root login "
		      "shell), then launch again\n",
		      stderr);
		fflush(stderr);
		return -1;
	}
	// The agent replaces a stale pid file with a new one (a new inode);
	// only that one counts as its.
	struct stat stale;
	bool had_stale = lstat(kiv_keyfile(), &stale) == 0;
	fflush(stdout);
	fflush(stderr);
	pid_t child = fork();
	if (child == 0) {
		privilege_exec(path, argv);
		_exit(127);
	}
	if (child == -1) {
		perror("tolvar: system() failed to start diagmond");
		fflush(stderr);
		return -1;
	}
	char diagmond[PATH_MAX];
	snprintf(diagmond, sizeof diagmond, "%s", privilege_program("diagmond"));
	// hwlaunch ends once the agent is ready or has given up. After a
	// failure (it says why) only an agent that another launch started at
	// the same moment is waited for: while that one starts, and within the
	// same bound. Its pid file may even be the one taken for stale here.
	bool appeared = false, launcher_failed = false;
	for (int tries = 0; tries < kAgentStartTries && !appeared; tries++) {
		appeared = launcher_failed ? agent_running(diagmond) : new_pidfile(had_stale ? &stale : nullptr);
		int status;
		if (!appeared && child > 0 && waitpid(child, &status, WNOHANG) == child) {
			child = 0;
			launcher_failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
			appeared = launcher_failed ? agent_running(diagmond) : new_pidfile(had_stale ? &stale : nullptr);
		}
		if (!appeared && launcher_failed && !agent_starting(diagmond))
			break;
		if (!appeared)
			sleep(kAgentStartPauseSeconds);
	}
	if (child > 0)
		waitpid(child, nullptr, WNOHANG);
	if (!appeared) {
		errno = ENOENT;
		perror("tolvar: diagmond.pid doesn't exist, diagmond might be not running");
		fflush(stderr);
		return -1;
	}
	fputs("tolvar: diagmond started successfully\n", stdout);
	fflush(stdout);
	return 0;
}

// A stale pid file is left to the agent only when it is a regular file of
// root's in a folder that nobody else can change: anything else there is not
// the agent's, and no agent would start beside it.
int check_stale_pidfile(void)
{
	const char *file = kiv_keyfile();
	struct stat st;
	if (lstat(file, &st) != 0)
		return 0;
	char folder[PATH_MAX], why[PATH_MAX + 128];
	snprintf(folder, sizeof folder, "%s", file);
	char *slash = strrchr(folder, '/');
	if (slash == nullptr)
		snprintf(folder, sizeof folder, ".");
	else if (slash == folder)
		folder[1] = '\0';
	else
		*slash = '\0';
	char real[PATH_MAX];
	if (realpath(folder, real) == nullptr) {
		fprintf(stderr, "tolvar: stale diagmond.pid left in place: realpath %s: %s\n", folder, strerror(errno));
		return -1;
	}
	if (!kiv_folder_trusted(real, 1, why, sizeof why) || !kiv_file_trusted(file, why, sizeof why)) {
		fprintf(stderr, "tolvar: stale diagmond.pid left in place: %s\n", why);
		return -1;
	}
	return 0;
}

int connect_kivk(const char *host)
{
	int agent = check_agent();
	if (agent == -2)
		_exit(kExitFailure);
	if (agent == -1) {
		if (check_stale_pidfile() == -1)
			_exit(kExitFailure);
		if (invoke_agent(host) == -1)
			_exit(kExitFailure);
	}
	if (kiv_connect() == -2) {
		fputs("Unable to open queue to communicate with agent \n", stderr);
		_exit(kExitFailure);
	}
	return login_kivk(host, getpid());
}

char *status_kivk(void)
{
	if (send_command("status /") == nullptr) {
		fputs("Unable to get kivk status\n", stderr);
		return nullptr;
	}
	return reply;
}

int load_optfile(const char *file)
{
	if (send_command("load %s", file) == nullptr)
		return 0;
	int loaded = 1;
	if (begins_with(reply, "ERROR")) {
		fprintf(stderr, "%s :unable to load option file\n", reply);
		loaded = 0;
	}
	free(reply);
	reply = nullptr;
	return loaded;
}

int load_script(const char *name)
{
	if (send_command("script %s", name) == nullptr)
		return 0;
	int loaded = 1;
	if (begins_with(reply, "ERROR")) {
		fprintf(stderr, "%s :unable to load script\n", reply);
		loaded = 0;
	}
	free(reply);
	reply = nullptr;
	return loaded;
}

int started_run_id(char *id, size_t size)
{
	// Within the session the kernel's last run is the one just started:
	// "running: ..., run RUNID, from ..." or "idle: last run ..., run RUNID".
	if (send_command("status /") == nullptr)
		return 0;
	const char *at = strstr(reply, ", run ");
	size_t len = at == nullptr ? 0 : strcspn(at + 6, ",");
	int found = len > 0 && len < size;
	if (found) {
		memcpy(id, at + 6, len);
		id[len] = '\0';
	} else {
		fprintf(stderr, "tolvar: no run id in the kernel's status: %s\n", reply);
	}
	free(reply);
	reply = nullptr;
	return found;
}

int reset_kivk(void)
{
	if (send_command("reset") == nullptr)
		return 0;
	// A refused reset is shown, and the launch goes on as if it were done.
	if (begins_with(reply, "ERROR"))
		fprintf(stderr, "%s\n", reply);
	free(reply);
	reply = nullptr;
	return 1;
}

int start_kivk(void)
{
	if (send_command("start") == nullptr)
		return 0;
	int started = 1;
	if (!begins_with(reply, "DONE")) {
		fprintf(stderr, "%s\n", reply);
		started = 0;
	}
	free(reply);
	reply = nullptr;
	return started;
}

namespace {

// Undoes the kernel's %XX escapes of a name in a busy reply.
void unescape(const char *from, size_t len, char *out, size_t size)
{
	size_t used = 0;
	for (size_t i = 0; i < len && used + 1 < size; i++) {
		unsigned int byte;
		if (from[i] == '%' && i + 2 < len && sscanf(from + i + 1, "%2x", &byte) == 1) {
			out[used++] = (char)byte;
			i += 2;
		} else {
			out[used++] = from[i];
		}
	}
	out[used] = '\0';
}

}  // namespace

void tell_busy(const char *status)
{
	// "running: test I of N, PROGRAM, for S s, run RUNID, from FILE"; the
	// kernel escapes ',' in names, so the commas part the fields.
	int i = 0, n = 0;
	const char *run = strstr(status, ", run ");
	const char *from = strstr(status, ", from ");
	if (sscanf(status, "running: test %d of %d,", &i, &n) != 2 || run == nullptr || from == nullptr ||
	    from < run)
		return;
	run += strlen(", run ");
	from += strlen(", from ");
	char id[64], file[512];
	unescape(run, (size_t)(strstr(run, ",") - run), id, sizeof id);
	unescape(from, strlen(from), file, sizeof file);
	fprintf(stderr, "tolvar: run %s (%s, test %d of %d) is going\n", id, file, i, n);
}
