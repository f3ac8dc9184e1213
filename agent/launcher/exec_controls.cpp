#include "exec_controls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

// Values the C library's headers may not have yet (linux/prctl.h).
#ifndef PR_SPEC_L1D_FLUSH
#define PR_SPEC_L1D_FLUSH 2
#endif
#ifndef PR_SPEC_DISABLE_NOEXEC
#define PR_SPEC_DISABLE_NOEXEC (1UL << 4)
#endif
#ifndef PR_GET_MDWE
#define PR_GET_MDWE 66
#endif

namespace {

// Init's status file is a few kilobytes; its speculation rows come late.
constexpr size_t kStatusMax = 16384;
constexpr size_t kRowMax = 64;

// A speculation control; for the L1 data cache flush turning it on is the
// mitigation, and nobody has it who did not ask for it, so /proc shows no
// row for it.
struct Control {
	int which;
	const char *name;
	const char *row;	// in /proc/PID/status, or nullptr
};
const Control kControls[] = {
	{PR_SPEC_STORE_BYPASS, "speculative store bypass", "Speculation_Store_Bypass"},
	{PR_SPEC_INDIRECT_BRANCH, "indirect branch speculation", "SpeculationIndirectBranch"},
	{PR_SPEC_L1D_FLUSH, "L1 data cache flush", nullptr},
};

enum class SystemValue { kEnabled, kMitigated, kForced, kUnknown };

// The text of row in init's status file ("thread vulnerable"), or "" when
// it has none or cannot be read.
void init_row(const char *row, char *text, size_t len)
{
	text[0] = '\0';
	static char status[kStatusMax];
	int fd = open("/proc/1/status", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	size_t have = 0;
	for (;;) {
		ssize_t got = read(fd, status + have, sizeof status - 1 - have);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		have += (size_t)got;
		if (have == sizeof status - 1)
			break;
	}
	close(fd);
	status[have] = '\0';
	size_t row_len = strlen(row);
	for (const char *line = status; *line != '\0';) {
		const char *end = strchr(line, '\n');
		size_t line_len = end != nullptr ? (size_t)(end - line) : strlen(line);
		if (line_len > row_len && strncmp(line, row, row_len) == 0 && line[row_len] == ':') {
			const char *value = line + row_len + 1;
			while (*value == '\t' || *value == ' ')
				value++;
			size_t value_len = line_len - (size_t)(value - line);
			snprintf(text, len, "%.*s", (int)value_len, value);
			return;
		}
		line += line_len + (end != nullptr ? 1 : 0);
	}
}

// What a process has of a control that every process may change for
// itself ("thread ..." for the store bypass, "conditional ..." for
// indirect branches) when nobody changed it: init's.
SystemValue system_value(const char *text)
{
	if (strncmp(text, "thread ", 7) != 0 && strncmp(text, "conditional ", 12) != 0)
		return SystemValue::kUnknown;
	if (strstr(text, "force") != nullptr)
		return SystemValue::kForced;
	if (strstr(text, "mitigated") != nullptr || strstr(text, "disabled") != nullptr)
		return SystemValue::kMitigated;
	return SystemValue::kEnabled;
}

}  // namespace

int exec_controls_restore(char *why, size_t whylen)
{
	for (const Control &c : kControls) {
		int now = prctl(PR_GET_SPECULATION_CTRL, c.which, 0, 0, 0);
		// Not a control a process has of its own here (none, or the
		// system's for every process): nothing the caller can have set.
		if (now < 0 || (now & PR_SPEC_PRCTL) == 0)
			continue;
		if (c.row == nullptr) {
			if ((now & PR_SPEC_ENABLE) != 0 &&
			    prctl(PR_SET_SPECULATION_CTRL, c.which, PR_SPEC_DISABLE, 0, 0) != 0) {
				snprintf(why, whylen, "cannot turn the %s back off: prctl PR_SET_SPECULATION_CTRL: %s",
					 c.name, strerror(errno));
				return -1;
			}
			continue;
		}
		// A forced mitigation cannot be undone (exec_controls_kept); one
		// the system also has, or whose system value is unknown, stays.
		if ((now & PR_SPEC_FORCE_DISABLE) != 0 || (now & (PR_SPEC_DISABLE | PR_SPEC_DISABLE_NOEXEC)) == 0)
			continue;
		char text[kRowMax];
		init_row(c.row, text, sizeof text);
		if (system_value(text) != SystemValue::kEnabled)
			continue;
		if (prctl(PR_SET_SPECULATION_CTRL, c.which, PR_SPEC_ENABLE, 0, 0) != 0) {
			snprintf(why, whylen, "cannot turn the %s mitigation back off: prctl PR_SET_SPECULATION_CTRL: %s",
				 c.name, strerror(errno));
			return -1;
		}
	}
	return 0;
}

int exec_controls_kept(char *why, size_t whylen)
{
	// EINVAL: a kernel without the setting, which no caller can then have.
	int mdwe = prctl(PR_GET_MDWE, 0, 0, 0, 0);
	if (mdwe < 0 && errno != EINVAL) {
		snprintf(why, whylen, "memory-deny-write-execute setting unknown: prctl PR_GET_MDWE: %s", strerror(errno));
		return 1;
	}
	if (mdwe > 0) {
		snprintf(why, whylen, "memory-deny-write-execute set (flags %#x), which cannot be undone", (unsigned)mdwe);
		return 1;
	}
	for (const Control &c : kControls) {
		int now = prctl(PR_GET_SPECULATION_CTRL, c.which, 0, 0, 0);
		// Without a row the forced value means the control is not there.
		if (c.row == nullptr || now < 0 || (now & PR_SPEC_PRCTL) == 0 || (now & PR_SPEC_FORCE_DISABLE) == 0)
			continue;
		char text[kRowMax];
		init_row(c.row, text, sizeof text);
		SystemValue sys = system_value(text);
		if (sys == SystemValue::kForced)
			continue;
		if (sys == SystemValue::kUnknown)
			snprintf(why, whylen, "%s mitigation forced (the system's unknown: /proc/1/status row %s is \"%s\")",
				 c.name, c.row, text);
		else
			snprintf(why, whylen, "%s mitigation forced (the system's: %s), which cannot be undone", c.name, text);
		return 1;
	}
	return 0;
}
