// err_causes and err_actions: the cause/action text that a test hands to
// send_message, a header and numbered items for the probable causes and for
// the recommended actions. The report line carries it after the message text.
//
// Each text lives in a fixed process-wide area that the next call of the same
// operation overwrites; the areas are sized so that no header, list or joined
// text can be written past them.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "lib_locks.h"
#include "libtest.h"

namespace {

// The items of one list, with their number texts, take at most this much.
constexpr size_t kListPartMax = 512;
// A header longer than this (a program may point err_causes_msg or
// err_actions_msg at a text of its own) is cut.
constexpr size_t kHeaderMax = 128;
constexpr size_t kListTextMax = kHeaderMax + kListPartMax;
// The causes part of the joined text: a causes text of err_causes fits
// whole; any longer text a caller passes is cut to this.
constexpr size_t kJoinedCausesMax = kListTextMax;
constexpr size_t kJoinedTextMax = kJoinedCausesMax + kListTextMax;

char causes_text[kListTextMax + 1];	// under mutex_errcauses
char actions_text[kListTextMax + 1];	// under mutex_actions
char joined_text[kJoinedTextMax + 1];	// under mutex_actions

// Appends up to n characters of piece to text (whose length is *len), never
// past limit characters. Returns false when the piece had to be cut.
bool append_bounded(char *text, size_t *len, size_t limit, const char *piece, size_t n)
{
	size_t room = limit - *len;
	bool whole = n <= room;
	if (!whole)
		n = room;
	memcpy(text + *len, piece, n);
	*len += n;
	text[*len] = '\0';
	return whole;
}

// Builds header and the numbered items into text (room for kListTextMax
// characters and the terminator). The list part after the header holds at
// most kListPartMax characters: the item that does not fit, with its number,
// is cut so that the list part is exactly that long, and the items after it
// are left out. Returns the number of items appended.
int build_list_text(char *text, const char *header, const char *first, va_list items)
{
	size_t len = 0;
	text[0] = '\0';
	if (header != nullptr)
		append_bounded(text, &len, kHeaderMax, header, strnlen(header, kHeaderMax));
	size_t limit = len + kListPartMax;

	int count = 0;
	for (const char *item = first; item != nullptr; item = va_arg(items, const char *)) {
		char number[32];
		int number_len = snprintf(number, sizeof number, " (%d)", count + 1);
		if (number_len < 0 || (size_t)number_len >= sizeof number)
			break;
		count++;
		if (!append_bounded(text, &len, limit, number, (size_t)number_len))
			break;
		if (!append_bounded(text, &len, limit, item, strnlen(item, kListPartMax + 1)))
			break;
	}
	return count;
}

}  // namespace

extern "C" char *err_causes(const char *cause, ...)
{
	va_list items;
	va_start(items, cause);
	int count;
	{
		LibLock guard(LOCK_ERRCAUSES);
		count = build_list_text(causes_text, err_causes_msg, cause, items);
	}
	va_end(items);
	return count > 0 ? causes_text : nullptr;
}

extern "C" char *err_actions(const char *causes, const char *action, ...)
{
	va_list items;
	va_start(items, action);
	LibLock guard(LOCK_ACTIONS);
	int count = build_list_text(actions_text, err_actions_msg, action, items);
	va_end(items);
	if (count == 0)
		return const_cast<char *>(causes);

	size_t len = 0;
	if (causes != nullptr) {
		// memmove: a caller may hand back an earlier joined text to add more
		// actions to it.
		len = strnlen(causes, kJoinedCausesMax);
		memmove(joined_text, causes, len);
	}
	size_t actions_len = strlen(actions_text);
	memcpy(joined_text + len, actions_text, actions_len);
	joined_text[len + actions_len] = '\0';
	return joined_text;
}
