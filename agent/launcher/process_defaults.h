// What a caller leaves on a process that a root program must not keep: the
// launcher, run set-user-id, gives itself (and so every program it starts)
// the system's settings instead of the caller's.
#ifndef TOLVAR_PROCESS_DEFAULTS_H
#define TOLVAR_PROCESS_DEFAULTS_H

#include <stddef.h>

// The resource limits init runs with (where a hard limit cannot be raised
// back, the soft one goes as high as it allows); every processor, ordinary
// scheduling at nice 0, the default I/O priority and timer slack, an OOM
// score adjustment of 0 (where the system lets root lower it), init's
// control groups (control_groups.h): each is tried, none failing stops the
// others. Then the Linux personality without any flag, the default NUMA
// memory policy, transparent huge pages allowed and a readable time-stamp
// counter, the speculation controls a process may change back
// (exec_controls.h) and a session keyring of its own, which must all be
// set: 0, or -1 with the failing call in why.
int process_defaults_restore(char *why, size_t whylen);

// A hard resource limit of the caller's that root may not raise back here
// and that a long-lived program started now would keep to its harm: below
// init's soft limit on processor time, file size, data, address space,
// real-time timeout, processes, pending signals or message queue size, or
// on open files (stack) below init's or 1024 (8 MiB), whichever is less.
// 1 with the limit named in why (or init's limit unknown), 0 none.
int process_defaults_limit_lowered(char *why, size_t whylen);

#endif
