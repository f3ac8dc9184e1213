// The firmware property "system-report" of the root node.
#include <string.h>
#include <unistd.h>

#include "host_utils.h"
#include "libtest.h"
#include "platform.h"

static_assert(sizeof(struct kiv_oppbuf) == 516, "the property record is a size word and 512 bytes");

namespace {

const char kReportProperty[] = "system-report";

}  // namespace

struct kiv_oppbuf oppbuf;
int fd = -1;

extern "C" int prp_avail(void)
{
	fd = platform_firmware_open();
	if (fd == -1)
		return -1;

	memset(&oppbuf, 0, sizeof oppbuf);
	oppbuf.oprom_size = KIV_PROP_VALUE_SIZE;
	size_t len = 0;
	enum platform_prop_result result = platform_firmware_root_property(
		fd, kReportProperty, oppbuf.oprom_array, sizeof oppbuf.oprom_array, &len);
	close(fd);
	if (result != PLATFORM_PROP_OK)
		return result;
	// A longer value is cut to the value area; the size never claims more
	// than the area holds.
	oppbuf.oprom_size = len < sizeof oppbuf.oprom_array ? (uint32_t)len : KIV_PROP_VALUE_SIZE;
	return 0;
}

extern "C" char *get_prp(void)
{
	return oppbuf.oprom_array;
}
