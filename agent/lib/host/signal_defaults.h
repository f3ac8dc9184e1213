/*
 * The signal state a new program starts with: default actions and an empty
 * mask, whatever the program that forked it caught, ignored or blocked (an
 * ignored signal and the mask outlive exec). For the child between fork and
 * exec: async-signal-safe.
 */
#ifndef HOST_SIGNAL_DEFAULTS_H
#define HOST_SIGNAL_DEFAULTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What host_signal_defaults did. */
enum host_signal_result {
	HOST_SIGNALS_RESET = 0,		/* nothing: every action and the mask are reset */
	HOST_SIGNALS_ACTION_FAILED,	/* sigaction failed; errno says why */
	HOST_SIGNALS_MASK_FAILED	/* sigprocmask failed; errno says why */
};

/*
 * Gives the count signals of the list their default actions, then unblocks
 * every signal. With a NULL list, every signal from 1 to NSIG - 1 gets its
 * default action, the ones the C library keeps for its threads too (through
 * the system call, for the child before exec only); SIGKILL and SIGSTOP are
 * passed over.
 */
enum host_signal_result host_signal_defaults(const int *signals, size_t count);

#ifdef __cplusplus
}
#endif

#endif
