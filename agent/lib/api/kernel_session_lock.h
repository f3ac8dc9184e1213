/*
 * The kernel session: the kernel has one loaded slot, so one client at a time
 * may check it, load, reset and start. The session is an exclusive flock on
 * the file "diagmond.session" beside the agent's pid file, made by root with
 * mode 0600; the operating system releases it when its holder ends, however
 * it ends. The holder's pid is the file's content, the time it took the
 * session its modification time.
 */
#ifndef KIV_KERNEL_SESSION_LOCK_H
#define KIV_KERNEL_SESSION_LOCK_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_SESSION_FILE "diagmond.session"

enum kiv_session_result {
	KIV_SESSION_TAKEN = 0,
	KIV_SESSION_HELD,	/* another process kept it for the whole wait */
	KIV_SESSION_ERROR	/* the file could not be used; err says why */
};

/*
 * Takes the session, waiting at most timeout_s seconds. When it stays held,
 * *holder gets the holder's pid (0 when not known) and *held_s how long it has
 * held it. The file is opened without following a symbolic link, only as a
 * regular file owned by this user and writable by nobody else.
 */
enum kiv_session_result kiv_session_take(int timeout_s, pid_t *holder, long *held_s, char *err,
					 size_t errlen);

/* Takes the session within the reply time-out (reply_timeout.h). 1 when
 * taken; 0 when not, with "WHO: kernel session held by pid N for S s" (or
 * what kept it from being taken) on standard error. */
int kiv_session_enter(const char *who);

/* Gives the session up (nothing when it is not held). */
void kiv_session_release(void);

#ifdef __cplusplus
}
#endif

#endif
