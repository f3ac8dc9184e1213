/*
 * The agent's files: the pid file's folder, the lock that decides which agent
 * runs and the pid file (written under a temporary name and renamed into
 * place only when the queues keyed on it exist, so that a client that sees
 * the file always finds them).
 */
#ifndef DIAGMOND_STARTUP_H
#define DIAGMOND_STARTUP_H

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

struct agent_files {
	char folder[PATH_MAX];		/* the pid file's folder */
	char pidfile[PATH_MAX];
	char tmpfile[PATH_MAX];		/* the pid file under its temporary name */
	char lockfile[PATH_MAX];	/* diagmond.lock, held with flock while the agent lives */
	char logfile[PATH_MAX];		/* diagmond.log */
};

enum { AGENT_FOLDER_MODE = 0755, AGENT_FILE_MODE = 0644 };

/* Every path from the pid file's (made absolute, so the agent may leave its
 * working folder). 0, or -1 with the reason in err. */
int agent_files_init(struct agent_files *f, const char *pidfile, char *err, size_t errlen);

/* Creates the folder and any missing parents with AGENT_FOLDER_MODE. */
int make_folder(const char *folder, char *err, size_t errlen);

/*
 * Takes the agent lock for the life of the process (the descriptor is left
 * open, close-on-exec) and writes this process's id into the lock file.
 * 0 when taken; 1 when another agent holds it (*holder: its pid, 0 when not
 * known); -1 with the reason in err.
 */
int lock_agent(const struct agent_files *f, pid_t *holder, char *err, size_t errlen);

/* The pid of a live process named "diagmond", other than this one, whose id
 * is the first line of pidfile; 0 when there is none. */
pid_t live_agent(const char *pidfile);

/* Writes this process's id as the first line of the temporary pid file and
 * leaves it open for the agent's records (agent_record.h): the descriptor,
 * with the line's length in *line_len; -1 with the reason in err. */
int write_tmp_pidfile(const struct agent_files *f, size_t *line_len, char *err, size_t errlen);

/* The same into a new temporary pid file of a new identity (so new keys),
 * while the caller still holds the old one open. */
int renew_tmp_pidfile(const struct agent_files *f, size_t *line_len, char *err, size_t errlen);

/* Renames the temporary pid file into place; *published gets its identity. */
int publish_pidfile(const struct agent_files *f, struct stat *published, char *err, size_t errlen);

/* Removes the pid file when it is still the one this agent published. */
void unpublish_pidfile(const struct agent_files *f, const struct stat *published);

#endif
