/*
 * Whose files and queues the suite's root programs may use. A root process
 * reads, writes or removes a file, and uses a System V object, only when root
 * owns it and nobody else can change it: an object that a local user made
 * first under one of the suite's keys, or a file a user may swap, would let
 * that user forge or take what the agent and its tests exchange.
 */
#ifndef KIV_IPC_TRUST_H
#define KIV_IPC_TRUST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A folder that root owns and that group and others cannot write, or one
 * with the sticky bit set (like /tmp), where nobody but root may rename or
 * remove what root owns. With ancestors, every folder above it is checked
 * the same way, and where one is writable by others the entry below it must
 * be root's. 1 trusted; 0 with the path and the reason in why.
 */
int kiv_folder_trusted(const char *folder, int ancestors, char *why, size_t whylen);

/* A file (not followed when it is a symbolic link) that is a regular file of
 * root's, not writable by group or others. 1, or 0 with the reason in why. */
int kiv_file_trusted(const char *path, char *why, size_t whylen);

/* A message queue whose owner and creator are root. 1, or 0 with the reason
 * in why ("queue ID: owner uid N, creator uid M", or the msgctl error). */
int kiv_queue_trusted(int msqid, char *why, size_t whylen);

/* The same for a semaphore set. */
int kiv_semset_trusted(int semid, char *why, size_t whylen);

#ifdef __cplusplus
}
#endif

#endif
