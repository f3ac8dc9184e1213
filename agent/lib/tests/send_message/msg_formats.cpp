// Registered reference formats. Registration happens before test_init, on
// one thread; lookups come later from any thread and only read, so the
// tables are guarded only against a registration that overlaps a lookup.
#include <pthread.h>
#include <stdio.h>

#include "fork_child.h"
#include "libtest.h"
#include "msg_formats.h"

namespace {

constexpr int kMaxTables = 16;

struct table_ref {
	const kiv_msg_format *entries;
	size_t count;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
table_ref g_tables[kMaxTables];
int g_table_count = 0;

}  // namespace

void msg_formats_reset_in_child()
{
	pthread_mutex_init(&g_lock, nullptr);
}

extern "C" void kiv_register_msg_formats(const struct kiv_msg_format *table, size_t count)
{
	if (table == nullptr || count == 0)
		return;
	pthread_mutex_lock(&g_lock);
	bool stored = g_table_count < kMaxTables;
	if (stored)
		g_tables[g_table_count++] = {table, count};
	pthread_mutex_unlock(&g_lock);
	if (!stored)
		fprintf(stderr, "libtest: more than %d message format tables registered; table of %zu ignored\n",
			kMaxTables, count);
}

const char *registered_msg_format(int msg_no)
{
	const char *found = nullptr;
	pthread_mutex_lock(&g_lock);
	for (int t = g_table_count - 1; t >= 0 && found == nullptr; t--)
		for (size_t i = 0; i < g_tables[t].count; i++)
			if (g_tables[t].entries[i].msg_no == msg_no && g_tables[t].entries[i].format != nullptr) {
				found = g_tables[t].entries[i].format;
				break;
			}
	pthread_mutex_unlock(&g_lock);
	return found;
}
