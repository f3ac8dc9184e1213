// Calls check_path with its own arguments and prints where it ended up:
// "cwd=<working directory>" and "argv0=<argv[0] afterwards>".
#include <stdio.h>
#include <unistd.h>

#include "libtest.h"

int main(int argc, char **argv)
{
	check_path(argc, argv);
	char cwd[4096];
	if (getcwd(cwd, sizeof cwd) == nullptr) {
		perror("getcwd");
		return 2;
	}
	printf("cwd=%s\nargv0=%s\n", cwd, argv[0]);
	fflush(stdout);
	// Ends without exit handlers: a leak check cannot look into a
	// set-user-id process and would fail the run.
	_exit(0);
}
