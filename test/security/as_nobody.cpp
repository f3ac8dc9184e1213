// as_nobody [-a ARGV0] [-l RESOURCE=VALUE]... [-d] [-s] [-m UMASK] [-g GROUP] [-p PERSONA] [-b] [-t]
// [-c CONTROL=VALUE]... [-w] [-k NAME] PROGRAM [ARG...]: runs PROGRAM
// as user and group 65534 with no supplementary groups, the way a local user
// without privilege would, with the environment it was given. -a names the
// program otherwise in its argv[0]; -l lowers a resource limit after the drop
// (RESOURCE=SOFT or RESOURCE=SOFT:HARD, the hard limit being SOFT when not
// given): nofile or fsize. -d leaves descriptor 7 open (on /dev/null), -s
// leaves SIGINT and SIGQUIT ignored and SIGTERM and SIGUSR1 blocked, -m sets
// the umask, -g moves the process into the control group whose folder is
// GROUP before the drop (one delegated to the user), -p sets the
// personality (hexadecimal), -b binds memory to node 0, -t turns
// transparent huge pages off, -c sets a speculation control (ssb, ib or l1d
// to disable, force, noexec or enable), -w denies memory that is writable
// and executable, -k joins a new session keyring NAME holding a user key
// "caller-key" (and gives the thread and process keyrings one each too):
// what a caller hands on through exec.
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kMpolBind = 2;	// numaif.h
// prctl's memory-deny-write-execute (linux/prctl.h, newer than this one).
constexpr int kPrSetMdwe = 65;
constexpr unsigned long kMdweRefuseExecGain = 1;

struct Control {
	int which, value;
};

struct Named {
	const char *name;
	int value;
};

int value_named(const Named *table, size_t n, const std::string &name)
{
	for (size_t i = 0; i < n; i++)
		if (name == table[i].name)
			return table[i].value;
	return -1;
}

// CONTROL=VALUE: ssb, ib or l1d; disable, force, noexec or enable.
bool control_named(const char *text, Control &c)
{
	const Named controls[] = {{"ssb", PR_SPEC_STORE_BYPASS}, {"ib", PR_SPEC_INDIRECT_BRANCH}, {"l1d", 2}};
	const Named values[] = {{"disable", PR_SPEC_DISABLE}, {"force", PR_SPEC_FORCE_DISABLE},
				{"noexec", 1 << 4}, {"enable", PR_SPEC_ENABLE}};
	const char *eq = strchr(text, '=');
	if (eq == nullptr)
		return false;
	c.which = value_named(controls, 3, std::string(text, eq));
	c.value = value_named(values, 4, eq + 1);
	return c.which >= 0 && c.value >= 0;
}

// A session keyring named name with a user key in it, and a key in a
// thread and a process keyring of the caller's.
bool plant_keys(const char *name)
{
	const char secret[] = "the caller's";
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, name) < 0)
		return false;
	for (int ring : {KEY_SPEC_SESSION_KEYRING, KEY_SPEC_THREAD_KEYRING, KEY_SPEC_PROCESS_KEYRING})
		if (syscall(SYS_add_key, "user", "caller-key", secret, sizeof secret - 1, ring) < 0)
			return false;
	return true;
}

int resource_named(const char *name)
{
	struct {
		const char *name;
		int resource;
	} const names[] = {{"nofile", RLIMIT_NOFILE}, {"fsize", RLIMIT_FSIZE}};
	for (const auto &n : names)
		if (strcmp(n.name, name) == 0)
			return n.resource;
	return -1;
}

[[noreturn]] void usage()
{
	fprintf(stderr, "usage: as_nobody [-a ARGV0] [-l RESOURCE=VALUE]... [-d] [-s] [-m UMASK] [-g GROUP] [-p PERSONA] [-b] [-t] "
			"[-c CONTROL=VALUE]... [-w] [-k NAME] PROGRAM [ARG...]\n");
	exit(125);
}

}  // namespace

int main(int argc, char **argv)
{
	const char *argv0 = nullptr;
	struct limit {
		int resource;
		rlim_t soft, hard;
	};
	std::vector<limit> limits;
	long persona = -1;
	bool bind = false, no_huge_pages = false, mdwe = false;
	const char *keyring = nullptr;
	std::vector<Control> controls;
	int opt;
	while ((opt = getopt(argc, argv, "+a:l:dsm:g:p:btc:wk:")) != -1) {
		if (opt == 'c') {
			Control c;
			if (!control_named(optarg, c))
				usage();
			controls.push_back(c);
		} else if (opt == 'w') {
			mdwe = true;
		} else if (opt == 'k') {
			keyring = optarg;
		} else if (opt == 'p') {
			persona = strtol(optarg, nullptr, 16);
		} else if (opt == 'b') {
			bind = true;
		} else if (opt == 't') {
			no_huge_pages = true;
		} else if (opt == 'd') {
			int fd = open("/dev/null", O_RDONLY);
			if (fd < 0 || dup2(fd, 7) != 7)
				usage();
		} else if (opt == 's') {
			signal(SIGINT, SIG_IGN);
			signal(SIGQUIT, SIG_IGN);
			sigset_t block;
			sigemptyset(&block);
			sigaddset(&block, SIGTERM);
			sigaddset(&block, SIGUSR1);
			sigprocmask(SIG_BLOCK, &block, nullptr);
		} else if (opt == 'm') {
			umask((mode_t)strtol(optarg, nullptr, 8));
		} else if (opt == 'g') {
			std::string procs = std::string(optarg) + "/cgroup.procs";
			int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
			if (fd < 0 || write(fd, "0\n", 2) != 2) {
				fprintf(stderr, "as_nobody: joining %s: %s\n", optarg, strerror(errno));
				return 125;
			}
			close(fd);
		} else if (opt == 'a') {
			argv0 = optarg;
		} else if (opt == 'l') {
			char *eq = strchr(optarg, '=');
			if (eq == nullptr)
				usage();
			*eq = '\0';
			int resource = resource_named(optarg);
			if (resource < 0)
				usage();
			char *end;
			rlim_t soft = (rlim_t)strtoull(eq + 1, &end, 10);
			rlim_t hard = *end == ':' ? (rlim_t)strtoull(end + 1, nullptr, 10) : soft;
			limits.push_back({resource, soft, hard});
		} else {
			usage();
		}
	}
	if (optind >= argc)
		usage();
	if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
	    setresuid(kNobody, kNobody, kNobody) != 0) {
		fprintf(stderr, "as_nobody: dropping to uid %d: %s\n", (int)kNobody, strerror(errno));
		return 125;
	}
	for (const auto &l : limits) {
		struct rlimit r = {l.soft, l.hard};
		if (setrlimit((__rlimit_resource)l.resource, &r) != 0) {
			fprintf(stderr, "as_nobody: setrlimit: %s\n", strerror(errno));
			return 125;
		}
	}
	unsigned long node0 = 1;
	if ((persona >= 0 && personality((unsigned long)persona) == -1) ||
	    (bind && syscall(SYS_set_mempolicy, kMpolBind, &node0, 8 * sizeof node0) != 0) ||
	    (no_huge_pages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) ||
	    (mdwe && prctl(kPrSetMdwe, kMdweRefuseExecGain, 0, 0, 0) != 0) ||
	    (keyring != nullptr && !plant_keys(keyring))) {
		fprintf(stderr, "as_nobody: setting the process state: %s\n", strerror(errno));
		return 125;
	}
	for (const Control &c : controls)
		if (prctl(PR_SET_SPECULATION_CTRL, c.which, c.value, 0, 0) != 0) {
			fprintf(stderr, "as_nobody: prctl PR_SET_SPECULATION_CTRL %d %d: %s\n", c.which, c.value,
				strerror(errno));
			return 125;
		}
	const char *program = argv[optind];
	if (argv0 != nullptr)
		argv[optind] = const_cast<char *>(argv0);
	execv(program, argv + optind);
	fprintf(stderr, "as_nobody: execv %s: %s\n", program, strerror(errno));
	return 127;
}
