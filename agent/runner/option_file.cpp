// runner_load: an option file (or script) becomes a list of tests. Every line
// is checked before the list is accepted, so a file is loaded whole or not at
// all.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_escape.h"
#include "runner.h"

namespace {

const char kLimitWord[] = "limit=";

// Every reason text goes through here: a long path is cut, never overrun.
// A reason names the line, not its words: the reply and the log must not
// show what a file holds (it may not be an option file at all). Only the
// program's name is named, and only where it shows nothing of another file:
// a file of the suite's own options or scripts folder, or a name that is a
// file in the bin folder.
__attribute__((format(printf, 3, 4))) void set_err(char *err, size_t errlen, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(err, errlen, fmt, ap);
	va_end(ap);
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// Strict decimal seconds in 1..RUNNER_LIMIT_MAX_S; -1 when it is not one.
long parse_limit(const char *text)
{
	if (*text == '\0')
		return -1;
	long value = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		value = value * 10 + (*p - '0');
		if (value > RUNNER_LIMIT_MAX_S)
			return -1;
	}
	return value >= 1 ? value : -1;
}

// Checks that name can be run from bindir; 0 or -1 with the reason in err.
int check_program(const char *name, const char *bindir, bool suite_file, char *err, size_t errlen)
{
	// Escaped as every outside text in a reply or the log is.
	char shown[RUNNER_ERR_MAX / 2];
	log_escape(name, strlen(name), shown, sizeof shown);
	if (strchr(name, '/') != nullptr) {
		set_err(err, errlen, "program name with '/' refused");
		return -1;
	}
	if (name[0] == '.') {
		set_err(err, errlen, "program name starting with '.' refused");
		return -1;
	}
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s/%s", bindir, name) >= (int)sizeof path) {
		set_err(err, errlen, "program path too long in %s", bindir);
		return -1;
	}
	struct stat st;
	if (stat(path, &st) == -1) {
		int e = errno;
		if (suite_file)
			set_err(err, errlen, "no such program %s in %s: %s", shown, bindir, strerror(e));
		else
			set_err(err, errlen, "no such program in %s: %s", bindir, strerror(e));
		return -1;
	}
	if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == -1) {
		set_err(err, errlen, "the program %s is not an executable regular file", shown);
		return -1;
	}
	return 0;
}

// Splits one line (comment already cut off) into test t. Returns 1 when the
// line holds a test, 0 when it is blank, -1 with the reason in err.
int parse_line(const char *line, const char *bindir, bool suite_file, struct runner_test *t, char *err,
	       size_t errlen)
{
	memset(t, 0, sizeof *t);
	t->limit_s = RUNNER_LIMIT_DEFAULT_S;
	size_t len = strlen(line);
	memcpy(t->words, line, len + 1);

	char *words[RUNNER_ARGS_MAX + 2];
	int nwords = 0;
	char *p = t->words;
	for (;;) {
		while (is_blank(*p))
			*p++ = '\0';
		if (*p == '\0')
			break;
		// The limit word and the name come before RUNNER_ARGS_MAX arguments.
		if (nwords == RUNNER_ARGS_MAX + 2) {
			set_err(err, errlen, "more than %d arguments", (int)RUNNER_ARGS_MAX);
			return -1;
		}
		words[nwords++] = p;
		while (*p != '\0' && !is_blank(*p))
			p++;
	}
	if (nwords == 0)
		return 0;

	int first = 0;
	if (strncmp(words[0], kLimitWord, sizeof kLimitWord - 1) == 0) {
		long limit = parse_limit(words[0] + sizeof kLimitWord - 1);
		if (limit < 0) {
			set_err(err, errlen, "bad time limit (1 to %d seconds)", (int)RUNNER_LIMIT_MAX_S);
			return -1;
		}
		t->limit_s = (unsigned)limit;
		first = 1;
		if (nwords == 1) {
			set_err(err, errlen, "no program after the time limit");
			return -1;
		}
	}
	if (nwords - first > RUNNER_ARGS_MAX + 1) {
		set_err(err, errlen, "more than %d arguments", (int)RUNNER_ARGS_MAX);
		return -1;
	}
	if (check_program(words[first], bindir, suite_file, err, errlen) == -1)
		return -1;
	for (int i = first; i < nwords; i++)
		t->argv[t->argc++] = words[i];
	t->argv[t->argc] = nullptr;
	return 1;
}

// Whether the open file fd is one of the suite's own: its real path (that of
// the file opened, links resolved) lies in the options or scripts folder
// beside bindir.
bool is_suite_file(int fd, const char *bindir)
{
	char link[64], real[PATH_MAX];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, real, sizeof real - 1);
	if (n <= 0)
		return false;
	real[n] = '\0';
	char *slash = strrchr(real, '/');
	if (slash == nullptr)
		return false;
	*slash = '\0';
	static const char *const kSuiteFolders[] = {"options", "scripts"};
	for (const char *folder : kSuiteFolders) {
		char path[PATH_MAX], resolved[PATH_MAX];
		if (snprintf(path, sizeof path, "%s/../%s", bindir, folder) >= (int)sizeof path)
			continue;
		if (realpath(path, resolved) != nullptr && strcmp(resolved, real) == 0)
			return true;
	}
	return false;
}

}  // namespace

extern "C" int runner_load(const char *path, const char *bindir, struct runner_list *list,
			   char *err, size_t errlen)
{
	list->count = 0;
	// O_NONBLOCK: a FIFO named as the file is refused below, never waited on.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		set_err(err, errlen, "cannot open %s: %s", path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1) {
		set_err(err, errlen, "fstat %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		set_err(err, errlen, "%s is not a regular file", path);
		close(fd);
		return -1;
	}
	int fl = fcntl(fd, F_GETFL);
	if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
		set_err(err, errlen, "fcntl %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	bool suite_file = is_suite_file(fd, bindir);
	FILE *f = fdopen(fd, "r");
	if (f == nullptr) {
		set_err(err, errlen, "fdopen %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}

	char line[RUNNER_LINE_MAX + 1];
	char reason[RUNNER_ERR_MAX];
	int lineno = 0;
	int rc = 0;
	for (;;) {
		size_t n = 0;
		bool too_long = false, zero_byte = false, in_comment = false;
		int c;
		while ((c = getc(f)) != EOF && c != '\n') {
			if (c == '#')
				in_comment = true;
			if (in_comment)
				continue;
			if (c == '\0')
				zero_byte = true;
			else if (n < RUNNER_LINE_MAX)
				line[n++] = (char)c;
			else
				too_long = true;
		}
		if (c == EOF && n == 0 && !too_long && !zero_byte && !in_comment)
			break;
		line[n] = '\0';
		lineno++;
		int got;
		if (too_long) {
			set_err(reason, sizeof reason, "line longer than %d characters", (int)RUNNER_LINE_MAX);
			got = -1;
		} else if (zero_byte) {
			set_err(reason, sizeof reason, "zero byte in the line");
			got = -1;
		} else if (list->count == RUNNER_TESTS_MAX) {
			struct runner_test spare;
			got = parse_line(line, bindir, suite_file, &spare, reason, sizeof reason);
			if (got == 1) {
				set_err(reason, sizeof reason, "more than %d tests", (int)RUNNER_TESTS_MAX);
				got = -1;
			}
		} else {
			got = parse_line(line, bindir, suite_file, &list->tests[list->count], reason, sizeof reason);
		}
		if (got == -1) {
			set_err(err, errlen, "%s line %d: %s", path, lineno, reason);
			rc = -1;
			break;
		}
		if (got == 1) {
			list->tests[list->count].line = lineno;
			list->count++;
		}
		if (c == EOF)
			break;
	}
	if (rc == 0 && ferror(f)) {
		set_err(err, errlen, "read %s: %s", path, strerror(errno));
		rc = -1;
	}
	fclose(f);
	if (rc == 0 && list->count == 0) {
		set_err(err, errlen, "%s: no test in the file", path);
		rc = -1;
	}
	if (rc == -1)
		list->count = 0;
	return rc;
}
