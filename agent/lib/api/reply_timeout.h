/*
 * How long a client of the kernel waits: for a reply, for room on a full
 * command queue, and for the kernel session. The setting KIV_REPLY_TIMEOUT_S
 * (whole seconds, 1 to 3600) moves it from its default of 30 s; a value out
 * of range is named on standard error once and the default is used.
 */
#ifndef KIV_REPLY_TIMEOUT_H
#define KIV_REPLY_TIMEOUT_H

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_REPLY_TIMEOUT_ENV "KIV_REPLY_TIMEOUT_S"
enum { KIV_REPLY_TIMEOUT_DEFAULT_S = 30, KIV_REPLY_TIMEOUT_MIN_S = 1, KIV_REPLY_TIMEOUT_MAX_S = 3600 };

/* The time-out in seconds. */
int kiv_reply_timeout_s(void);

#ifdef __cplusplus
}
#endif

#endif
