/*
 * Removing one result stream from the results folder. Its contents are given
 * back before its name goes: a reader that keeps the file open (the streams
 * are readable by every user) must not keep its space, or any user could hold
 * the folder's removed streams on the disk past every bound. A file that has
 * other names too (hard links, a backup made with cp -al) keeps its contents
 * for them: only its name in the folder goes.
 */
#ifndef DIAGMOND_STREAM_REMOVAL_H
#define DIAGMOND_STREAM_REMOVAL_H

#include <stddef.h>
#include <sys/stat.h>

/* Bytes of err that hold any call's name and its error. */
enum { RESULTS_REMOVE_ERR_MAX = 128 };

/*
 * Removes name in the folder dirfd, which was listed as the regular file of
 * device dev and inode ino: emptied (when it has no other name), then
 * unlinked. 0, or -1 with errno (ENOENT when it went meanwhile; ESTALE when
 * the name now leads to another file, which is left as it is) and in err
 * (errlen bytes) the call that failed with its error, "ftruncate: No space
 * left on device".
 */
int results_remove_stream(int dirfd, const char *name, dev_t dev, ino_t ino, char *err, size_t errlen);

#endif
