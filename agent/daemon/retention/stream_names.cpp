#include "stream_names.h"

#include <string.h>

namespace {

const char kSuffix[] = ".jsonl";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;

}  // namespace

bool results_stream_name(const char *name)
{
	size_t len = strlen(name);
	return name[0] != '.' && len > kSuffixLen && strcmp(name + len - kSuffixLen, kSuffix) == 0;
}

bool results_running_stream(const char *name, const char *running_id)
{
	size_t id_len = strlen(running_id);
	return id_len > 0 && strncmp(name, running_id, id_len) == 0 && strcmp(name + id_len, kSuffix) == 0;
}
