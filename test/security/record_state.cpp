// Stands in for scriptrun in a suite copy: writes the state it was started
// with (open descriptors, blocked and ignored signals, umask, transparent
// huge pages, personality, memory policy, environment) to child-state beside
// its own folder, for the test to read.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

extern char **environ;

int main(int argc, char **argv)
{
	(void)argc;
	std::string self = argv[0];
	std::string out_path = self.substr(0, self.rfind('/')) + "/../child-state";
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
			    strncmp(line, "Umask:", 6) == 0 || strncmp(line, "THP_enabled:", 12) == 0)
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
	for (char **e = environ; *e != nullptr; e++)
		text += std::string("env: ") + *e + "\n";
	FILE *out = fopen((out_path + ".tmp").c_str(), "w");
	if (out == nullptr)
		return 1;
	fputs(text.c_str(), out);
	fclose(out);
	return rename((out_path + ".tmp").c_str(), out_path.c_str()) == 0 ? 0 : 1;
}
