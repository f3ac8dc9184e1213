#include "write_trouble.h"

#include <stdio.h>

#include "agent_log.h"

void write_trouble_failed(struct write_trouble *t, const char *err, unsigned long lost)
{
	t->lost += lost;
	if (t->failing)
		return;
	t->failing = true;
	snprintf(t->first_err, sizeof t->first_err, "%s", err);
	agent_log("results lines are not written until they can be: %s", err);
}

namespace {

void clear(struct write_trouble *t)
{
	t->failing = false;
	t->lost = 0;
	t->first_err[0] = '\0';
}

}  // namespace

bool write_trouble_count(struct write_trouble *t)
{
	if (!t->failing)
		return true;
	// Kept when the log cannot take it: the caller says it again later, and
	// syslog gets it then, once.
	if (!agent_log_kept("%lu results lines were not written: %s", t->lost, t->first_err))
		return false;
	clear(t);
	return true;
}

void write_trouble_over(struct write_trouble *t)
{
	if (!t->failing)
		return;
	// Said once, whether the log takes it or not.
	agent_log("%lu results lines were not written: %s", t->lost, t->first_err);
	clear(t);
}
