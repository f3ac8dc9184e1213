// The firmware property tree: on Linux the kernel's copy of the device tree,
// whose folder is the root node and whose files are its properties.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace {

// Where the kernel shows the device tree, in the order looked at.
const char *const kTreeFolders[] = {"/proc/device-tree", "/sys/firmware/devicetree/base"};

}  // namespace

extern "C" int platform_firmware_open(void)
{
	// A path descriptor: it tells that the tree is there without asking to
	// read it, which is the next step's question.
	for (const char *folder : kTreeFolders) {
		int dev = open(folder, O_PATH | O_CLOEXEC);
		if (dev != -1)
			return dev;
	}
	return -1;
}

extern "C" enum platform_prop_result platform_firmware_root_property(int dev, const char *name,
								     char *value, size_t cap,
								     size_t *len)
{
	int root = openat(dev, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (root == -1)
		return PLATFORM_PROP_NO_NODE;
	int prop = openat(root, name, O_RDONLY | O_CLOEXEC);
	close(root);
	if (prop == -1)
		return PLATFORM_PROP_NO_PROPERTY;

	// The value fills value up to cap; the rest is only counted, so that
	// *len tells the property's whole length.
	size_t total = 0;
	for (;;) {
		char rest[256];
		char *dst = total < cap ? value + total : rest;
		size_t room = total < cap ? cap - total : sizeof rest;
		ssize_t n = read(prop, dst, room);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			close(prop);
			return PLATFORM_PROP_NO_PROPERTY;
		}
		if (n == 0)
			break;
		total += (size_t)n;
	}
	close(prop);
	if (total == 0)
		return PLATFORM_PROP_NO_PROPERTY;
	*len = total;
	return PLATFORM_PROP_OK;
}

extern "C" enum platform_prop_result platform_root_property(const char *name, char *value, size_t cap,
							    size_t *len)
{
	int dev = platform_firmware_open();
	if (dev == -1)
		return PLATFORM_PROP_NO_DEVICE;
	enum platform_prop_result result = platform_firmware_root_property(dev, name, value, cap, len);
	close(dev);
	return result;
}
