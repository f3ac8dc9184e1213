// The hardware serial number: on Linux the host id.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "platform.h"

extern "C" int platform_hw_serial(char *buf, size_t size)
{
	if (buf == nullptr || size == 0)
		return -1;
	// The host id is a 32-bit number; gethostid widens it with its sign.
	unsigned long serial = (uint32_t)gethostid();
	int len = snprintf(buf, size, "%lu", serial);
	if (len < 0 || (size_t)len >= size) {
		buf[0] = '\0';
		return -1;
	}
	return 0;
}
