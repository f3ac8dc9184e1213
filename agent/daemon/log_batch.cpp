#include "log_batch.h"

#include "agent_log.h"
#include "report_reader.h"

namespace {

// Room for many lines; a report line takes at most AGENT_REPORT_LINE_MAX.
constexpr size_t kBatchSize = 64 * 1024;

char batch[kBatchSize];
size_t used;

}  // namespace

void log_batch_add(const char *text, size_t len)
{
	if (kBatchSize - used < AGENT_REPORT_LINE_MAX)
		log_batch_flush();
	used += agent_log_format_report(text, len, batch + used, kBatchSize - used);
}

void log_batch_flush(void)
{
	if (used == 0)
		return;
	agent_log_write(batch, used);
	used = 0;
}

bool log_batch_pending(void)
{
	return used > 0;
}
