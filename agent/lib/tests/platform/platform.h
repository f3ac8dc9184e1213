// The small set of host facilities that the library needs and that Linux
// provides differently: processor binding and online state, the hardware
// serial number, the firmware property tree, a fork that copies only the
// calling thread, and System V signal semantics. Nothing else in the library
// includes a Linux-specific header for these.
#ifndef LIBTEST_PLATFORM_H
#define LIBTEST_PLATFORM_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// fstat of an open file. The C library asks the kernel by an empty path
// beside the descriptor, which takes it longer than the plain call; the
// kept key file is checked this way on every report.
int platform_fstat(int fd, struct stat *st);

// Number of configured processors, read once; -1 when it cannot be told.
long platform_configured_processors(void);

// The processor to which the calling process is bound: the only processor of
// its affinity mask. -1 when the mask holds more than one, or on failure.
int platform_bound_processor(void);

enum platform_cpu_state { PLATFORM_CPU_ABSENT = -1, PLATFORM_CPU_OFFLINE = 0, PLATFORM_CPU_ONLINE = 1 };

// Online state of processor `id`, from the kernel's list of online processors.
enum platform_cpu_state platform_processor_state(int id);

// The hardware serial number as unsigned decimal text (the host id). 0 on
// success, -1 on failure.
int platform_hw_serial(char *buf, size_t size);

// A fork that copies only the calling thread (every fork on Linux does).
pid_t platform_fork1(void);

// Installs handler for sig with System V sigset semantics: the handler stays
// installed after each delivery and sig is held while it runs. SA_SIGINFO is
// not used. 0 on success, -1 on failure.
int platform_sigset(int sig, void (*handler)(int));

// The firmware device: open, step to the root node, read one property of it.
// The firmware's tree is the kernel's device tree where the host has one.
enum platform_prop_result {
	PLATFORM_PROP_OK = 0,
	PLATFORM_PROP_NO_DEVICE = -1,	// no firmware device
	PLATFORM_PROP_NO_NODE = -2,	// no root node
	PLATFORM_PROP_NO_PROPERTY = -3	// no such property, or an empty one
};
// Reads property `name` of the root node into value (at most cap bytes);
// *len receives the property's length.
enum platform_prop_result platform_root_property(const char *name, char *value, size_t cap,
						 size_t *len);

// Resets, in a child before it executes another program, the signal state
// that the library or its caller may have changed: SIGINT, SIGQUIT, SIGUSR2,
// SIGHUP and SIGTERM get their default actions and no signal stays blocked.
// Async-signal-safe.
void platform_child_signal_defaults(void);

// Whether processor id is in a kernel processor list such as "0-3,8,10-11\n"
// (the form of /sys/devices/system/cpu/online). 1 or 0; 0 for a malformed list.
int platform_cpu_list_has(const char *list, int id);

// The firmware device: a descriptor of the device tree's folder, or -1 when
// the host has no device tree. The caller closes it.
int platform_firmware_open(void);

// Reads property `name` of the root node of the firmware device dev (from
// platform_firmware_open) as platform_root_property does; never
// PLATFORM_PROP_NO_DEVICE.
enum platform_prop_result platform_firmware_root_property(int dev, const char *name, char *value,
							  size_t cap, size_t *len);

#ifdef __cplusplus
}
#endif

#endif
