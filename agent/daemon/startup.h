/*
 * The agent's files and queues: the pid file's folder, the lock that decides
 * which agent runs, the pid file (written under a temporary name and renamed
 * into place only when both queues exist, so that a client that sees the file
 * always finds them) and the command and report queues keyed on it.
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

/* Removes the agent's queues keyed on file, when there are any: those of a
 * pid file that no live agent owns. A queue there that the agent's user did
 * not make is left in place: -1 with the reason in err; else 0. */
int remove_queues_keyed_on(const char *file, char *err, size_t errlen);

/* Writes this process's id into the temporary pid file. */
int write_tmp_pidfile(const struct agent_files *f, char *err, size_t errlen);

/* The agent's queues, by index in the array create_queues fills. */
enum { AGENT_COMMAND_QUEUE, AGENT_REPORT_QUEUE, AGENT_TESTMSG_QUEUE, AGENT_QUEUES };

/* Creates the command, report and test message queues keyed on keyfile,
 * exclusively, owned by the agent's user and root's group, mode 0660, after
 * removing stale ones of the agent's user found under the same keys. An
 * object of anyone else under one of the keys refuses the start: -1 with the
 * reason in err. */
int create_queues(const char *keyfile, int ids[AGENT_QUEUES], char *err, size_t errlen);

/* Renames the temporary pid file into place; *published gets its identity. */
int publish_pidfile(const struct agent_files *f, struct stat *published, char *err, size_t errlen);

/* Removes the pid file when it is still the one this agent published. */
void unpublish_pidfile(const struct agent_files *f, const struct stat *published);

#endif
