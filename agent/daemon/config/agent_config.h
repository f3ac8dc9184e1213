/*
 * The agent's settings: built-in defaults, then the lines of its
 * configuration file, then its command-line options, each later one winning.
 *
 * The file holds one setting a line, "NAME VALUE", blanks around both
 * ignored; '#' starts a comment line; blank lines are ignored. It is read
 * only when it is a regular file of the agent's user (root), not writable by
 * group or others, in a folder of the same kind, opened without following a
 * symbolic link (a FIFO there is refused, never waited on). Nothing of it
 * comes from the environment, so nothing a caller of the launcher sets can
 * reach it.
 */
#ifndef DIAGMOND_AGENT_CONFIG_H
#define DIAGMOND_AGENT_CONFIG_H

#include <limits.h>
#include <stddef.h>

enum {
	CONFIG_SOCKET_MAX = 108,		/* sun_path, its terminating zero included */
	CONFIG_ENTERPRISE_MAX = 32,
	CONFIG_LINE_MAX = 4096,
	CONFIG_SYSLOG_BUFFER_DEFAULT = 1024,	/* messages */
	CONFIG_SYSLOG_BUFFER_MAX = 1 << 20,
	CONFIG_FACILITY_DEFAULT = 3,		/* daemon */
	CONFIG_KEEP_DAYS_MAX = 100000,
	CONFIG_KEEP_MB_MAX = 1 << 24,		/* MiB: 16 TiB */
	CONFIG_KEEP_MB_UNSET = -1		/* results_keep_mb: the file system's share */
};

/* Where the file is looked for when no -c is given: beside the suite's
 * option files, BINDIR/../etc/diagmond.conf. Missing there is not an error. */
#define CONFIG_FILE_NAME "diagmond.conf"

struct agent_config {
	char syslog_socket[CONFIG_SOCKET_MAX];	/* "" : forwarding off */
	char syslog_enterprise[CONFIG_ENTERPRISE_MAX];	/* SD-ID is kiv@ and this */
	int syslog_facility;			/* 0..23 */
	unsigned syslog_buffer;			/* messages held while the socket cannot take them */
	char metrics_folder[PATH_MAX];		/* "" : no kiv.prom */
	unsigned results_keep_days;		/* 0 : result streams are kept */
	long results_keep_mb;			/* MiB the finished streams may take; 0 : no bound;
						 * CONFIG_KEEP_MB_UNSET : results_default_keep_mb */
};

void agent_config_defaults(struct agent_config *c);

/* Sets one setting by name from its text. 0, or -1 with the reason in err. */
int agent_config_set(struct agent_config *c, const char *name, const char *value, char *err,
		     size_t errlen);

/*
 * Reads the file at path. A missing file is 0 when must_exist is false.
 * 0, or -1 with the reason (naming the file and line) in err.
 */
int agent_config_read(struct agent_config *c, const char *path, int must_exist, char *err,
		      size_t errlen);

/*
 * A folder the agent writes into: of the agent's user (root), not writable by
 * group or others, and not a symbolic link. Returns a descriptor of it (O_DIRECTORY,
 * close-on-exec), or -1 with the reason in err.
 */
int agent_config_open_folder(const char *path, char *err, size_t errlen);

#endif
