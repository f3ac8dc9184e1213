// Stands in for scriptrun (or a test) in a suite copy: writes the state it
// was started with (open descriptors, blocked and ignored signals, umask,
// transparent huge pages, speculation controls, personality, memory policy,
// memory-deny-write-execute, keyrings, environment) to child-state beside
// its own folder (NAME-state when it runs as another program than
// scriptrun), for the test to read.
#include <dirent.h>
#include <errno.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace {

// "keys N" for a keyring the process has (a session keyring described
// first), "none" for one it has not.
std::string keyring(int which, bool describe)
{
	long id = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, which, 0);
	if (id < 0)
		return errno == ENOKEY ? "none" : std::string("unknown: ") + strerror(errno);
	std::string text;
	char desc[256];
	long len = syscall(SYS_keyctl, KEYCTL_DESCRIBE, id, desc, sizeof desc);
	if (describe && len > 0 && (size_t)len <= sizeof desc)
		text = std::string(desc) + " ";
	long bytes = syscall(SYS_keyctl, KEYCTL_READ, id, nullptr, 0);
	return text + "keys " + std::to_string(bytes < 0 ? -1 : bytes / 4);
}

}  // namespace

int main(int argc, char **argv)
{
	(void)argc;
	std::string self = argv[0];
	std::string name = self.substr(self.rfind('/') + 1);
	std::string out_path = self.substr(0, self.rfind('/')) + "/../" + (name == "scriptrun" ? "child" : name) + "-state";
	std::string text = "fds:";
	if (DIR *d = opendir("/proc/self/fd")) {
		int own = dirfd(d);
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' && atoi(e->d_name) != own)
				text += std::string(" ") + e->d_name;
		closedir(d);
	}
	text += "\n";
	if (FILE *status = fopen("/proc/self/status", "r")) {
		char line[256];
		while (fgets(line, sizeof line, status) != nullptr)
			if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 ||
			    strncmp(line, "Umask:", 6) == 0 || strncmp(line, "THP_enabled:", 12) == 0 ||
			    strncmp(line, "Speculation", 11) == 0)
				text += line;
		fclose(status);
	}
	char line[64];
	int mode = -1;
	unsigned long nodes[16] = {};
	if (syscall(SYS_get_mempolicy, &mode, nodes, 8 * sizeof nodes, nullptr, 0UL) != 0)
		mode = -1;
	snprintf(line, sizeof line, "personality: %08x\nmempolicy: %d\n", (unsigned)personality(0xffffffff), mode);
	text += line;
	snprintf(line, sizeof line, "l1d flush: %d\nmdwe: %d\n", prctl(PR_GET_SPECULATION_CTRL, 2, 0, 0, 0),
		 prctl(66 /* PR_GET_MDWE */, 0, 0, 0, 0));
	text += line;
	text += "session keyring: " + keyring(KEY_SPEC_SESSION_KEYRING, true) + "\n";
	text += "thread keyring: " + keyring(KEY_SPEC_THREAD_KEYRING, false) + "\n";
	text += "process keyring: " + keyring(KEY_SPEC_PROCESS_KEYRING, false) + "\n";
	for (char **e = environ; *e != nullptr; e++)
		text += std::string("env: ") + *e + "\n";
	FILE *out = fopen((out_path + ".tmp").c_str(), "w");
	if (out == nullptr)
		return 1;
	fputs(text.c_str(), out);
	fclose(out);
	return rename((out_path + ".tmp").c_str(), out_path.c_str()) == 0 ? 0 : 1;
}
