/*
 * Asks the kernel for the running program's path, checks it in a local buffer, and only then
 * copies out the path and the part before its last slash.
 */
#include "self_exe.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const char kSelfExe[] = "/proc/self/exe";

// Copies len bytes of text into buf of size bytes, with its terminator.
bool copy_bounded(char *buf, size_t size, const char *text, size_t len)
{
	// Equality fails too, since the terminator needs a byte: 4 characters need a size of 5.
	if (len >= size)
		return false;
	memcpy(buf, text, len);
	buf[len] = '\0';
	return true;
}

}  // namespace

extern "C" int host_self_exe(char *path, size_t path_size, char *folder, size_t folder_size, char *err,
			     size_t errlen)
{
	char exe[PATH_MAX];
	ssize_t got = readlink(kSelfExe, exe, sizeof exe);
	if (got == -1) {
		snprintf(err, errlen, "readlink %s: %s", kSelfExe, strerror(errno));
		return -1;
	}
	// readlink cuts a name that fills the buffer without saying so.
	if ((size_t)got >= sizeof exe) {
		snprintf(err, errlen, "readlink %s: name longer than %zu bytes", kSelfExe, sizeof exe - 1);
		return -1;
	}
	// readlink adds no terminator of its own.
	exe[got] = '\0';
	if (exe[0] != '/') {
		snprintf(err, errlen, "readlink %s: no absolute path: %s", kSelfExe, exe);
		return -1;
	}
	if (path != nullptr && !copy_bounded(path, path_size, exe, (size_t)got)) {
		snprintf(err, errlen, "program path too long: %s", exe);
		return -1;
	}
	if (folder != nullptr) {
		// The leading '/' checked above means strrchr finds one. "/opt/kiv" gives length 4 and
		// "/opt"; "/kiv" gives 0, so "/" is copied instead.
		size_t folder_len = (size_t)(strrchr(exe, '/') - exe);
		if (!copy_bounded(folder, folder_size, folder_len > 0 ? exe : "/", folder_len > 0 ? folder_len : 1)) {
			snprintf(err, errlen, "program folder path too long: %.*s", (int)folder_len, exe);
			return -1;
		}
	}
	return 0;
}
