#include "agent_alive.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kPidLineMax = 19;
// The pid line and the records: the agent writes at most 1 KiB of them.
constexpr size_t kRecordsMax = 2048;
// The agent's run ids are far shorter: a longer word is none of them.
constexpr size_t kRunIdMax = 64;

// The first size - 1 bytes of the pid file (a FIFO put there does not hold
// the reader), terminated; false when there are none.
bool read_head(const char *pidfile, char *buf, size_t size)
{
	int fd = open(pidfile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd == -1)
		return false;
	ssize_t got = read(fd, buf, size - 1);
	close(fd);
	if (got <= 0)
		return false;
	buf[got] = '\0';
	return true;
}

// The word after "NAME " on the line at at, into word (size bytes); false
// when the line is not NAME's or its word does not fit.
bool line_word(const char *at, const char *name, char *word, size_t size)
{
	size_t name_len = strlen(name);
	if (strncmp(at, name, name_len) != 0 || at[name_len] != ' ')
		return false;
	at += name_len + 1;
	size_t len = strcspn(at, "\n");
	if (len == 0 || len >= size)
		return false;
	memcpy(word, at, len);
	word[len] = '\0';
	return true;
}

}  // namespace

bool agent_alive(const char *pidfile)
{
	char line[kPidLineMax + 1];
	if (!read_head(pidfile, line, sizeof line))
		return false;
	char *end;
	errno = 0;
	long pid = strtol(line, &end, 10);
	if (errno != 0 || end == line || pid <= 0 || pid > INT_MAX)
		return false;
	return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

bool agent_not_running(const char *pidfile, const char *run_id)
{
	char text[kRecordsMax + 1];
	if (!read_head(pidfile, text, sizeof text))
		return false;
	bool records = false;
	char word[kRunIdMax + 1];
	for (char *line = strchr(text, '\n'); line != nullptr && line[1] != '\0'; line = strchr(line + 1, '\n')) {
		const char *at = line + 1;
		if (strncmp(at, "boot ", 5) == 0)
			records = true;
		// A line cut off by the end of what was read is left out.
		if (strchr(at, '\n') != nullptr && line_word(at, "run", word, sizeof word) && strcmp(word, run_id) == 0)
			return false;
	}
	return records;
}

bool agent_last_run(const char *pidfile, char *id, size_t size, bool *goes)
{
	char text[kRecordsMax + 1];
	*goes = false;
	id[0] = '\0';
	if (size < 2 || !read_head(pidfile, text, sizeof text))
		return false;
	char going[kRunIdMax + 1] = "";
	char word[kRunIdMax + 1];
	for (char *line = strchr(text, '\n'); line != nullptr && line[1] != '\0'; line = strchr(line + 1, '\n')) {
		const char *at = line + 1;
		// A line cut off by the end of what was read is left out.
		if (strchr(at, '\n') == nullptr)
			break;
		if (line_word(at, "run", word, sizeof word))
			memcpy(going, word, sizeof going);
		else if (line_word(at, "last", word, sizeof word) && strlen(word) < size)
			memcpy(id, word, strlen(word) + 1);
	}
	*goes = id[0] != '\0' && strcmp(going, id) == 0;
	return id[0] != '\0';
}
