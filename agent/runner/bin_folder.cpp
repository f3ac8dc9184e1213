// runner_bin_folder: the suite's programs lie together, so a program finds
// the others (and the option and script folders beside them) from its own
// file, whatever the working folder or PATH.
#include "runner.h"
#include "self_exe.h"

extern "C" int runner_bin_folder(char *buf, size_t len, char *err, size_t errlen)
{
	return host_self_exe(nullptr, 0, buf, len, err, errlen);
}
