#include "msg_check.h"

#include <atomic>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib_text.h"
#include "libtest.h"
#include "msg_catalog.h"
#include "msg_formats.h"

using kiv_format::FormatArgs;

namespace {

// The library's own numbers that reach the lookup of message numbers: the
// start and end texts, each taking the composed text.
struct library_number {
	int msg_no;
	const char *builtin;
};
const library_number kLibraryNumbers[] = {
	{300, "%s"}, {301, "%s"}, {310, "%s"}, {311, "%s"}, {312, "%s"},
	{313, "%s"}, {314, "%s"}, {315, "%s"}, {316, "%s"},
};

// One checked text, kept for the rest of the process. Entries are published
// into the table with a compare-and-swap and never change afterwards, so a
// lookup takes no lock: it may run on the thread that reports a fault for a
// thread frozen anywhere.
struct check_entry {
	int msg_no;
	const char *found;	// the looked-up text
	const char *builtin;	// the library text's built-in reference, or null
	const char *text;	// what is used
	bool owned;		// text is a copy of found made here
	FormatArgs args;
};

constexpr size_t kSlots = 8192;	// a power of two
std::atomic<check_entry *> g_slots[kSlots];

// Numbers already warned about.
constexpr size_t kWarnedSlots = 2048;
std::atomic<int> g_warned[kWarnedSlots];

// For a text checked while the table is full.
thread_local check_entry t_overflow;

enum class Verdict { Used, Reference, Plain };

// Numbers near each other land near each other: a program's numbers come in
// runs, and every page of the table that is touched first costs a fault.
size_t slot_of(int msg_no, const char *found, const char *builtin)
{
	uintptr_t mix = ((uintptr_t)found >> 4) ^ ((uintptr_t)builtin >> 3);
	mix ^= mix >> 7;
	return ((size_t)(unsigned)msg_no + (size_t)(mix & 63)) & (kSlots - 1);
}

char *find_in_table(msg_entry *const *table, int count, int msg_no)
{
	for (int i = 0; i < count; i++)
		if (table[i]->msg_no == msg_no)
			return table[i]->text;
	return nullptr;
}

// The reference of msg_no other than the found text itself.
const char *reference_of(int msg_no, const char *found)
{
	const char *r = find_in_table(testmsgp, msgno, msg_no);
	if (r != nullptr && r != found)
		return r;
	if ((r = registered_msg_format(msg_no)) != nullptr && r != found)
		return r;
	for (const library_number &n : kLibraryNumbers)
		if (n.msg_no == msg_no)
			return n.builtin;
	return nullptr;
}

// found with every '%' doubled: as a format it prints found's characters.
const char *plain_copy(const char *found)
{
	size_t len = strlen(found);
	size_t percents = 0;
	for (const char *p = found; *p != '\0'; p++)
		percents += (*p == '%');
	char *copy = (char *)malloc(len + percents + 1);
	if (copy == nullptr)
		return nullptr;
	char *out = copy;
	for (const char *p = found; *p != '\0'; p++) {
		*out++ = *p;
		if (*p == '%')
			*out++ = '%';
	}
	*out = '\0';
	return copy;
}

bool usable(const FormatArgs &a)
{
	return a.usable && !a.writes_back;
}

// Decides what a found text gives, with reference (may be null).
Verdict decide(check_entry &e, const char *reference)
{
	kiv_format::scan_format(e.found, e.args);
	if (!usable(e.args)) {
		const char *copy = plain_copy(e.found);
		if (copy != nullptr) {
			e.text = copy;
			e.owned = true;
			kiv_format::scan_format(copy, e.args);
			return Verdict::Plain;
		}
		// No memory for the copy: the reference, or nothing, stands in.
		e.text = reference != nullptr ? reference : "";
		kiv_format::scan_format(e.text, e.args);
		if (!usable(e.args)) {
			e.text = "";
			kiv_format::scan_format(e.text, e.args);
		}
		return Verdict::Plain;
	}
	e.text = e.found;
	if (reference == nullptr)
		return Verdict::Used;
	FormatArgs ref;
	kiv_format::scan_format(reference, ref);
	// A reference that is no format itself cannot judge the text.
	if (!usable(ref) || kiv_format::same_argument_types(e.args, ref))
		return Verdict::Used;
	e.text = reference;
	e.args = ref;
	return Verdict::Reference;
}

// True for the first report about msg_no in this process.
bool first_warning(int msg_no)
{
	size_t i = ((unsigned)msg_no * 2654435761u) & (kWarnedSlots - 1);
	for (size_t probe = 0; probe < kWarnedSlots; probe++, i = (i + 1) & (kWarnedSlots - 1)) {
		int seen = g_warned[i].load(std::memory_order_acquire);
		if (seen == msg_no)
			return false;
		if (seen == 0) {
			int expected = 0;
			if (g_warned[i].compare_exchange_strong(expected, msg_no))
				return true;
			if (expected == msg_no)
				return false;
		}
	}
	return true;	// the set is full: warn again rather than stay silent
}

void warn(int msg_no, Verdict verdict)
{
	if (verdict == Verdict::Used || msg_no == 0 || !first_warning(msg_no))
		return;
	if (verdict == Verdict::Reference)
		kiv_message(0, KIV_WARNING, nullptr, 0,
			    lib_text(4022, "\"Message %d: its catalogue text takes other arguments than its "
					   "reference text; the reference text is used.\""),
			    msg_no);
	else
		kiv_message(0, KIV_WARNING, nullptr, 0,
			    lib_text(4021, "\"Message %d: its catalogue text is no usable format (%%n, or a "
					   "conversion printf cannot fill); it is sent as it reads.\""),
			    msg_no);
}

// The kept check of found, made now if this is its first lookup.
const check_entry &checked(int msg_no, const char *found, const char *builtin)
{
	size_t i = slot_of(msg_no, found, builtin);
	size_t probe = 0;
	for (; probe < kSlots; probe++, i = (i + 1) & (kSlots - 1)) {
		check_entry *e = g_slots[i].load(std::memory_order_acquire);
		if (e == nullptr)
			break;
		if (e->msg_no == msg_no && e->found == found && e->builtin == builtin)
			return *e;
	}

	check_entry *fresh = (check_entry *)malloc(sizeof *fresh);
	check_entry &e = fresh != nullptr ? *fresh : t_overflow;
	if (fresh == nullptr && t_overflow.owned)
		free((void *)t_overflow.text);
	e.msg_no = msg_no;
	e.owned = false;
	e.found = found;
	e.builtin = builtin;
	Verdict verdict = decide(e, builtin != nullptr ? builtin : reference_of(msg_no, found));

	// Published before the warning, whose own text is looked up the same way.
	for (; fresh != nullptr && probe < kSlots; probe++, i = (i + 1) & (kSlots - 1)) {
		check_entry *expected = nullptr;
		if (g_slots[i].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
			break;
		if (expected->msg_no == msg_no && expected->found == found && expected->builtin == builtin) {
			// Another thread checked it first; it also warns.
			if (fresh->owned)
				free((void *)fresh->text);
			free(fresh);
			return *expected;
		}
	}
	if (fresh != nullptr && probe == kSlots) {
		// The table is full: this lookup uses a copy of its own.
		if (t_overflow.owned)
			free((void *)t_overflow.text);
		t_overflow = *fresh;
		free(fresh);
	}
	warn(msg_no, verdict);
	return probe == kSlots || fresh == nullptr ? t_overflow : *fresh;
}

}  // namespace

checked_text check_message_text(int msg_no, const char *found)
{
	const check_entry &e = checked(msg_no, found, nullptr);
	return {e.text, &e.args};
}

checked_text library_builtin_message(int msg_no)
{
	for (const library_number &n : kLibraryNumbers)
		if (n.msg_no == msg_no) {
			const check_entry &e = checked(msg_no, n.builtin, n.builtin);
			return {e.text, &e.args};
		}
	return {nullptr, nullptr};
}

const char *check_library_text(int number, const char *found, const char *builtin)
{
	return checked(number, found, builtin).text;
}
