// The agent's size after the size pass over many streams: this process's
// VmRSS before and after 20 full passes over 15,000 streams in a folder of
// its own (none over the bound, so none goes).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "size_bound.h"
#include "test_support.h"

namespace {

long vm_rss_kib()
{
	FILE *f = fopen("/proc/self/status", "r");
	long kib = -1;
	char line[256];
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
			break;
	if (f != nullptr)
		fclose(f);
	return kib;
}

}  // namespace

int main()
{
	constexpr int kStreams = 15000;
	ts::TempDir dir;
	std::string folder = dir.mkdir("results");
	for (int i = 0; i < kStreams; i++) {
		char name[64];
		snprintf(name, sizeof name, "results/20261201T000000.%06dZ-1.jsonl", i);
		dir.write(name, "{\"sequenceNumber\":0}\n");
	}
	long before = vm_rss_kib();
	for (int i = 0; i < 20; i++) {
		int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		struct bound_outcome out;
		if (fd == -1 || results_bound_pass(fd, 4096ULL << 20, "", &out) == -1)
			perror("results pass");
		if (fd != -1)
			close(fd);
	}
	printf("VmRSS before / after 20 size passes over %d streams: %ld KiB / %ld KiB\n", kStreams, before,
	       vm_rss_kib());
	return 0;
}
