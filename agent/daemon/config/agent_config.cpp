/*
 * Checks settings and stores them in an agent_config, one name and value at a time. The file
 * reader hands each line to agent_config_set, which other callers can use directly, so a value
 * meets the same checks wherever it comes from. Reading stops at the first bad line, and settings
 * accepted before it stay in the struct. Functions that can fail return -1 with the reason in err.
 * Opening a folder is separate from the settings and yields a descriptor that the caller must
 * close.
 */
#include "agent_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_files.h"

namespace {

const char kEnterpriseDefault[] = "32473";

// Facility names as syslog.conf spells them, by code.
const char *const kFacilities[] = {"kern",  "user",   "mail",     "daemon", "auth",   "syslog",
				   "lpr",   "news",   "uucp",     "cron",   "authpriv", "ftp",
				   nullptr, nullptr,  nullptr,    nullptr,  "local0", "local1",
				   "local2", "local3", "local4",  "local5", "local6", "local7"};
// The index is the facility code, so the 24 entries cover 0 to 23. Codes 12 to 15 have no name and
// can be set only by number.
constexpr int kFacilityCount = (int)(sizeof kFacilities / sizeof kFacilities[0]);

bool parse_unsigned(const char *text, unsigned long max, unsigned long *out)
{
	// strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value;
	// requiring a digit first rules out both, and empty text too.
	if (*text < '0' || *text > '9')
		return false;
	char *end;
	// strtoul reports overflow through errno and does not clear it on success, so an older error
	// would otherwise be taken for one.
	errno = 0;
	unsigned long v = strtoul(text, &end, 10);
	if (errno != 0 || *end != '\0' || v > max)
		return false;
	*out = v;
	return true;
}

int copy_setting(char *buf, size_t size, const char *name, const char *value, char *err, size_t errlen)
{
	if (snprintf(buf, size, "%s", value) >= (int)size) {
		snprintf(err, errlen, "%s: longer than %zu characters", name, size - 1);
		return -1;
	}
	return 0;
}

char *trim(char *s)
{
	while (*s == ' ' || *s == '\t')
		s++;
	size_t len = strlen(s);
	// A carriage return is dropped only at the end, so lines ending in CR LF read like the others.
	while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\t' || s[len - 1] == '\r'))
		s[--len] = '\0';
	return s;
}

}  // namespace

void agent_config_defaults(struct agent_config *c)
{
	memset(c, 0, sizeof *c);
	snprintf(c->syslog_enterprise, sizeof c->syslog_enterprise, "%s", kEnterpriseDefault);
	c->syslog_facility = CONFIG_FACILITY_DEFAULT;
	c->syslog_buffer = CONFIG_SYSLOG_BUFFER_DEFAULT;
	// Zero is a value that can be set here, so "not set" needs a mark of its own.
	c->results_keep_mb = CONFIG_KEEP_MB_UNSET;
}

int agent_config_set(struct agent_config *c, const char *name, const char *value, char *err,
		     size_t errlen)
{
	unsigned long n;
	if (strcmp(name, "syslog_socket") == 0) {
		// An empty value passes and clears a path set earlier, so an option can switch off what
		// the file turned on.
		if (value[0] != '/' && value[0] != '\0') {
			snprintf(err, errlen, "syslog_socket: not an absolute path: %s", value);
			return -1;
		}
		return copy_setting(c->syslog_socket, sizeof c->syslog_socket, name, value, err, errlen);
	}
	if (strcmp(name, "syslog_enterprise") == 0) {
		// A private enterprise number, with the dotted sub-identifiers
		// that an SD-ID may carry after it.
		bool ok = value[0] >= '1' && value[0] <= '9' && value[strlen(value) - 1] != '.';
		// "32473.1" passes; "32473..1" fails at its first dot, because another dot follows it.
		for (const char *p = value; ok && *p != '\0'; p++)
			ok = (*p >= '0' && *p <= '9') || (*p == '.' && p[1] != '.');
		if (!ok) {
			snprintf(err, errlen, "syslog_enterprise: not an enterprise number: %s", value);
			return -1;
		}
		return copy_setting(c->syslog_enterprise, sizeof c->syslog_enterprise, name, value, err,
				    errlen);
	}
	if (strcmp(name, "syslog_facility") == 0) {
		// Names are tried before numbers: "local0" and "16" both give 16.
		for (int i = 0; i < kFacilityCount; i++)
			if (kFacilities[i] != nullptr && strcmp(kFacilities[i], value) == 0) {
				c->syslog_facility = i;
				return 0;
			}
		if (parse_unsigned(value, kFacilityCount - 1, &n)) {
			c->syslog_facility = (int)n;
			return 0;
		}
		snprintf(err, errlen, "syslog_facility: not a facility (daemon, local0 ... local7, 0 to 23): %s",
			 value);
		return -1;
	}
	if (strcmp(name, "syslog_buffer") == 0) {
		if (!parse_unsigned(value, CONFIG_SYSLOG_BUFFER_MAX, &n) || n == 0) {
			snprintf(err, errlen, "syslog_buffer: not a number of messages from 1 to %d: %s",
				 CONFIG_SYSLOG_BUFFER_MAX, value);
			return -1;
		}
		c->syslog_buffer = (unsigned)n;
		return 0;
	}
	if (strcmp(name, "metrics_folder") == 0) {
		if (value[0] != '/' && value[0] != '\0') {
			snprintf(err, errlen, "metrics_folder: not an absolute path: %s", value);
			return -1;
		}
		return copy_setting(c->metrics_folder, sizeof c->metrics_folder, name, value, err, errlen);
	}
	if (strcmp(name, "results_keep_days") == 0) {
		if (!parse_unsigned(value, CONFIG_KEEP_DAYS_MAX, &n)) {
			snprintf(err, errlen, "results_keep_days: not a number of days from 0 to %d: %s",
				 CONFIG_KEEP_DAYS_MAX, value);
			return -1;
		}
		c->results_keep_days = (unsigned)n;
		return 0;
	}
	if (strcmp(name, "results_keep_mb") == 0) {
		if (!parse_unsigned(value, CONFIG_KEEP_MB_MAX, &n)) {
			snprintf(err, errlen, "results_keep_mb: not a number of MiB from 0 to %d: %s",
				 CONFIG_KEEP_MB_MAX, value);
			return -1;
		}
		c->results_keep_mb = (long)n;
		return 0;
	}
	// An unknown name is an error, so a misspelled setting is reported instead of being ignored.
	snprintf(err, errlen, "unknown setting: %s", name);
	return -1;
}

int agent_config_open_folder(const char *path, char *err, size_t errlen)
{
	err[0] = '\0';
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		snprintf(err, errlen, errno == ELOOP || errno == ENOTDIR ? "%s is not a folder: refused" : "open %s: %s",
			 path, strerror(errno));
		return -1;
	}
	// The folder checked is the one opened.
	struct stat opened, named;
	// The check goes by path, the descriptor by what was opened; equal device and inode numbers
	// show that the path still leads to the opened folder.
	if (safe_folder_check(path, err, errlen) == -1 || fstat(fd, &opened) == -1 || lstat(path, &named) == -1 ||
	    opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
		// If err is still empty, the folder check gave no reason, so a stat call or the comparison
		// failed.
		if (err[0] == '\0')
			snprintf(err, errlen, "%s changed while it was opened: refused", path);
		close(fd);
		return -1;
	}
	return fd;
}

int agent_config_read(struct agent_config *c, const char *path, int must_exist, char *err, size_t errlen)
{
	char folder[PATH_MAX];
	const char *slash = strrchr(path, '/');
	// The first test also ensures that strrchr found a slash, so the subtraction never sees a null
	// pointer.
	if (path[0] != '/' || (size_t)(slash - path) >= sizeof folder) {
		snprintf(err, errlen, "configuration file: not an absolute path: %s", path);
		return -1;
	}
	// "/a.conf" gives the folder "/", with length 1; "/etc/a.conf" gives "/etc", with length 4.
	size_t folder_len = slash == path ? 1 : (size_t)(slash - path);
	memcpy(folder, path, folder_len);
	folder[folder_len] = '\0';

	struct stat st;
	// Only a missing file is excused, and the settings stay as they were; other lstat errors go on
	// to the checks below, which report them.
	if (lstat(path, &st) == -1 && errno == ENOENT && !must_exist)
		return 0;
	err[0] = '\0';
	if (safe_folder_check(folder, err, errlen) == -1)
		return -1;
	int fd = safe_open(path, O_RDONLY, 0, err, errlen);
	if (fd == -1)
		return -1;
	// Also when it appeared only after the look above.
	if (fstat(fd, &st) == -1 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		snprintf(err, errlen, "%s is not the agent user's or is writable by group or others: refused", path);
		close(fd);
		return -1;
	}

	// Once fdopen succeeds, the stream owns the descriptor and fclose closes it; after a failure
	// it must be closed here.
	FILE *fp = fdopen(fd, "r");
	if (fp == nullptr) {
		snprintf(err, errlen, "fdopen %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	// Room for the longest line, its newline and the terminator. The buffer is static, so two
	// threads must not read a configuration at once.
	static char line[CONFIG_LINE_MAX + 2];
	int number = 0;
	int rc = 0;
	char why[512];
	while (rc == 0 && fgets(line, sizeof line, fp) != nullptr) {
		number++;
		size_t len = strlen(line);
		// A full buffer without a newline means that fgets stopped inside a line. One of exactly
		// CONFIG_LINE_MAX characters still fits with its newline.
		if (len == sizeof line - 1 && line[len - 1] != '\n') {
			snprintf(err, errlen, "%s:%d: line longer than %d characters", path, number, CONFIG_LINE_MAX);
			rc = -1;
			break;
		}
		if (len > 0 && line[len - 1] == '\n')
			line[len - 1] = '\0';
		char *text = trim(line);
		if (*text == '\0' || *text == '#')
			continue;
		// The name ends at the first blank and the value keeps its inner blanks. A name alone
		// leaves value on the terminator, which gives an empty value.
		char *value = text + strcspn(text, " \t");
		if (*value != '\0')
			*value++ = '\0';
		value = trim(value);
		if (agent_config_set(c, text, value, why, sizeof why) == -1) {
			snprintf(err, errlen, "%s:%d: %s", path, number, why);
			rc = -1;
		}
	}
	// fgets returns null both at the end and on a read error; only ferror tells them apart.
	if (rc == 0 && ferror(fp)) {
		snprintf(err, errlen, "read %s: %s", path, strerror(errno));
		rc = -1;
	}
	fclose(fp);
	return rc;
}
