/*
 * Keeps the rows packed from index 0 to count - 1, so that a row's position alone tells how lately
 * it was updated. Rows are found by a scan for the name; an update takes the row out and appends
 * it again. That shifts the rows after it, so a pointer returned earlier may then point at another
 * test's row. test_table_init must have succeeded before any other call.
 */
#include "test_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent_log.h"

namespace {

struct test_series *find(struct test_table *t, const char *name)
{
	for (int i = 0; i < t->count; i++)
		if (strcmp(t->rows[i].name, name) == 0)
			return &t->rows[i];
	return nullptr;
}

// Takes row i out, closing the gap.
void remove_row(struct test_table *t, int i)
{
	memmove(&t->rows[i], &t->rows[i + 1], sizeof t->rows[0] * (size_t)(t->count - i - 1));
	t->count--;
}

// Row r behind every other row, with what it has.
struct test_series *move_behind(struct test_table *t, struct test_series *r)
{
	// Copied first, because closing the gap overwrites the row: with A, B, C, moving A leaves B, C
	// and then puts A back at index 2.
	struct test_series kept = *r;
	remove_row(t, (int)(r - t->rows));
	r = &t->rows[t->count++];
	*r = kept;
	return r;
}

struct test_series *add(struct test_table *t, const char *name)
{
	struct test_series *r = &t->rows[t->count++];
	// The slot may still hold a row that was moved or removed, so old counters must be cleared.
	memset(r, 0, sizeof *r);
	snprintf(r->name, sizeof r->name, "%s", name);
	return r;
}

// A full table makes room for name: the first carried row gives way.
bool make_room(struct test_table *t, const char *name)
{
	// Carried rows keep the earlier file's order, so the first one found is the one run least
	// lately.
	int i = 0;
	while (i < t->count && !t->rows[i].carried)
		i++;
	if (i == t->count) {
		if (!t->full_logged) {
			t->full_logged = true;
			agent_log("metrics: more than %d tests; test %s and later ones have no series",
				  METRICS_TESTS_MAX, name);
		}
		return false;
	}
	if (!t->gave_way_logged) {
		t->gave_way_logged = true;
		agent_log("metrics: %d tests in the table; the one carried over and run least lately gives way: %s for "
			  "%s (said once)",
			  METRICS_TESTS_MAX, t->rows[i].name, name);
	}
	remove_row(t, i);
	return true;
}

}  // namespace

int test_table_init(struct test_table *t)
{
	memset(t, 0, sizeof *t);
	t->rows = (struct test_series *)calloc(METRICS_TESTS_MAX, sizeof *t->rows);
	return t->rows == nullptr ? -1 : 0;
}

struct test_series *test_table_carry(struct test_table *t, const char *name)
{
	struct test_series *r = find(t, name);
	if (r != nullptr)
		return r;
	if (t->count == METRICS_TESTS_MAX)
		return nullptr;
	r = add(t, name);
	r->carried = true;
	return r;
}

struct test_series *test_table_update(struct test_table *t, const char *name)
{
	struct test_series *r = find(t, name);
	if (r != nullptr) {
		r = move_behind(t, r);
		r->carried = false;
		return r;
	}
	if (t->count == METRICS_TESTS_MAX && !make_room(t, name))
		return nullptr;
	return add(t, name);
}

struct test_series *test_table_counted(struct test_table *t, const char *name)
{
	struct test_series *r = find(t, name);
	if (r == nullptr || r->carried)
		return nullptr;
	return move_behind(t, r);
}
