// The launcher's session bounds for a test build of tolvar: login or logout
// fails when the environment setting TEST_FAIL names it.
#include <stdlib.h>
#include <string.h>

#include "kivk_session.h"

namespace {

bool fails(const char *which)
{
	const char *setting = getenv("TEST_FAIL");
	return setting != nullptr && strcmp(setting, which) == 0;
}

}  // namespace

int login_kivk(const char *, pid_t)
{
	return fails("login") ? 0 : 1;
}

int logout_kivk(const char *, pid_t)
{
	return fails("logout") ? 0 : 1;
}
