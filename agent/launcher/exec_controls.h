// Controls a caller can set on its process that exec keeps and that a root
// program would hand on to everything it starts: the speculation controls
// (speculative store bypass, indirect branch, L1 data cache flush) and the
// memory-deny-write-execute setting. The system's own value of a
// speculation control is the one init has.
#ifndef TOLVAR_EXEC_CONTROLS_H
#define TOLVAR_EXEC_CONTROLS_H

#include <stddef.h>

// Puts back each speculation control that the caller changed and that a
// process may change back: a mitigation the system does not have, not
// forced, is turned off again, an L1 data cache flush on context switch
// turned on is turned off. A forced mitigation and the
// memory-deny-write-execute setting cannot be undone and stay
// (exec_controls_kept). 0, or -1 with the failing call in why.
int exec_controls_restore(char *why, size_t whylen);

// A control of the caller's that stays on this process and on everything it
// starts: memory-deny-write-execute set, or a speculation mitigation forced
// that the system does not force. 1 with the control named in why (or the
// system's value unknown), 0 none.
int exec_controls_kept(char *why, size_t whylen);

#endif
