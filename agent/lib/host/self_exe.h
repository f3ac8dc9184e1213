/*
 * Where the running program lies: the file the kernel says it runs
 * (/proc/self/exe), never argv[0], PATH or the working folder, which are the
 * caller's.
 */
#ifndef HOST_SELF_EXE_H
#define HOST_SELF_EXE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the program's absolute path into path (path_size bytes) and its
 * folder ("/" for a program in the root folder) into folder (folder_size
 * bytes); either may be NULL. 0, or -1 with err (up to errlen - 1 characters)
 * naming what failed: readlink, a name readlink may have cut short, a name
 * that is not absolute, or a buffer it does not fit.
 */
int host_self_exe(char *path, size_t path_size, char *folder, size_t folder_size, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
