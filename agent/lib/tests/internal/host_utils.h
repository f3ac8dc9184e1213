// Internals of the host utilities that the library's own tests look at: the
// firmware property record and the architecture code table.
#ifndef LIBTEST_HOST_UTILS_H
#define LIBTEST_HOST_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes in the value area of the firmware property record.
#define KIV_PROP_VALUE_SIZE 512

// The firmware property record: before a request the size field holds the
// capacity of the value area, after it the length of the value returned.
struct kiv_oppbuf {
	uint32_t oprom_size;
	char oprom_array[KIV_PROP_VALUE_SIZE];
};

// The record of the last firmware property request (516 bytes).
extern struct kiv_oppbuf oppbuf;
// Descriptor of the firmware device as opened by the last prp_avail; the
// number stays after the device is closed. -1 before the first call.
extern int fd;

// Architecture code (2, 5 or 7) of a host family: the top 8 bits of the
// host serial number.
int orv_arch_code(unsigned family);

#ifdef __cplusplus
}
#endif

#endif
