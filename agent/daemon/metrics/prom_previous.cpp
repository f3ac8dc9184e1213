#include "prom_previous.h"

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The figures that count are at the file's beginning.
constexpr size_t kReadMax = 4096;

// The value of the sample named `name` (a line "NAME VALUE"), or false.
bool sample(const char *text, const char *name, double *value)
{
	size_t len = strlen(name);
	for (const char *line = text; *line != '\0';) {
		const char *end = strchr(line, '\n');
		if (end == nullptr)
			return false;	// a cut last line counts for nothing
		if (strncmp(line, name, len) == 0 && line[len] == ' ') {
			char *rest;
			double v = strtod(line + len + 1, &rest);
			if (rest == line + len + 1 || rest != end || !isfinite(v))
				return false;
			*value = v;
			return true;
		}
		line = end + 1;
	}
	return false;
}

}  // namespace

void prom_previous_read(int dir_fd, const char *file_name, struct prom_previous *p)
{
	memset(p, 0, sizeof *p);
	int fd = openat(dir_fd, file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return;
	struct stat st;
	char text[kReadMax + 1];
	ssize_t got = -1;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0)
		got = read(fd, text, kReadMax);
	close(fd);
	if (got <= 0)
		return;
	text[got] = '\0';
	double success, end, seconds, active;
	if (sample(text, "kiv_run_active", &active))
		p->run_active = active == 1;
	if (sample(text, "kiv_last_run_success", &success) && (success == 0 || success == 1) &&
	    sample(text, "kiv_last_run_end_timestamp_seconds", &end) && end >= 0 &&
	    sample(text, "kiv_last_run_duration_seconds", &seconds) && seconds >= 0) {
		p->have_last_run = 1;
		p->last_run_passed = success == 1;
		p->last_run_end = end;
		p->last_run_seconds = seconds;
	}
}
