/*
 * Checks the report's type first, then rules out an empty or launcher program name, then asks
 * report_is_from.
 */
#include "test_errors.h"

#include <string.h>

#include "launcher_name.h"

bool report_is_error_of(const struct parsed_report *r, const char *program)
{
	if (r->type != RT_FATAL && r->type != RT_ERROR)
		return false;
	if (program[0] == '\0' || strcmp(program, LAUNCHER_NAME) == 0)
		return false;
	return report_is_from(r, program);
}
