// Facts about the host: its family and architecture codes from the hardware
// serial number, and its processors.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "host_utils.h"
#include "libtest.h"
#include "platform.h"

namespace {

constexpr size_t kSerialTextSize = 256;
// Processor ids 0 to 255 each have a digit in the mask.
constexpr int kMaskProcessors = 256;

// The hardware serial number as a number. false when it cannot be read.
bool read_serial(uint32_t *serial)
{
	char text[kSerialTextSize];
	if (platform_hw_serial(text, sizeof text) != 0)
		return false;
	char *end;
	unsigned long v = strtoul(text, &end, 10);
	if (v == 0 && end == text)
		return false;
	*serial = (uint32_t)v;
	return true;
}

}  // namespace

extern "C" int orv_arch_code(unsigned family)
{
	if (family == 0x20)
		return 5;
	if (family >= 0x21 && family <= 0x2f)
		return 2;
	if (family >= 0x70 && family <= 0x7f)
		return 7;
	// 0x50 to 0x5f, and every family without a code of its own.
	return 5;
}

extern "C" int orv_cpu(void)
{
	uint32_t serial;
	if (!read_serial(&serial))
		return 0;
	return (int)(serial >> 24);
}

extern "C" int orv_arch(void)
{
	uint32_t serial;
	if (!read_serial(&serial))
		return 0;
	return orv_arch_code(serial >> 24);
}

extern "C" char *get_processors_mask(void)
{
	static char mask[kMaskProcessors + 1];
	size_t n = 0;
	bool seen_online = false;
	for (int id = kMaskProcessors - 1; id >= 0; id--) {
		if (platform_processor_state(id) == PLATFORM_CPU_ONLINE) {
			mask[n++] = '1';
			seen_online = true;
		} else if (seen_online) {
			mask[n++] = '0';
		}
	}
	mask[n] = '\0';
	return mask;
}

extern "C" long get_number_processors(void)
{
	return sysconf(_SC_NPROCESSORS_ONLN);
}
