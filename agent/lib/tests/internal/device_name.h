// The device that the library's report lines name.
#ifndef LIBTEST_DEVICE_NAME_H
#define LIBTEST_DEVICE_NAME_H

#include "libtest.h"

// What device_name holds until a program sets it.
#define KIV_DEFAULT_DEVICE_NAME "unknown_device"

// device_name, or the default when a program has set it to NULL.
inline const char *reported_device_name()
{
	return device_name != nullptr ? device_name : KIV_DEFAULT_DEVICE_NAME;
}

#endif
