// Prints what host_self_exe says of this program: "path=<path>" and
// "folder=<folder>", or "error=<why>" with exit status 1.
#include <limits.h>
#include <stdio.h>

#include "self_exe.h"

int main()
{
	char path[PATH_MAX], folder[PATH_MAX], err[PATH_MAX + 64];
	if (host_self_exe(path, sizeof path, folder, sizeof folder, err, sizeof err) != 0) {
		printf("error=%s\n", err);
		return 1;
	}
	printf("path=%s\nfolder=%s\n", path, folder);
	return 0;
}
