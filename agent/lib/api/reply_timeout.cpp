/*
 * Reads a time-out in whole seconds from the environment, accepting plain digits only, and keeps a
 * static flag so that a bad value is not reported on every call.
 */
#include "reply_timeout.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

bool told;

}  // namespace

extern "C" int kiv_reply_timeout_s(void)
{
	const char *text = secure_getenv(KIV_REPLY_TIMEOUT_ENV);
	if (text == nullptr || text[0] == '\0')
		return KIV_REPLY_TIMEOUT_DEFAULT_S;
	long value = 0;
	const char *p = text;
	// Stopping once the value passes the maximum prevents overflow: 99999 stops at 9999 with a
	// digit unread and is refused.
	for (; *p >= '0' && *p <= '9' && value <= KIV_REPLY_TIMEOUT_MAX_S; p++)
		value = value * 10 + (*p - '0');
	if (*p == '\0' && value >= KIV_REPLY_TIMEOUT_MIN_S && value <= KIV_REPLY_TIMEOUT_MAX_S)
		return (int)value;
	if (!told) {
		told = true;
		fprintf(stderr, "%s=%.20s is not a number of seconds from %d to %d: %d s used\n",
			KIV_REPLY_TIMEOUT_ENV, text, KIV_REPLY_TIMEOUT_MIN_S, KIV_REPLY_TIMEOUT_MAX_S,
			KIV_REPLY_TIMEOUT_DEFAULT_S);
	}
	return KIV_REPLY_TIMEOUT_DEFAULT_S;
}
