// Looking up a message number: the program's compiled catalogue, then its
// message table, then the library's catalogue and table.
#include <nl_types.h>

#include "libtest.h"
#include "msg_catalog.h"
#include "msg_check.h"
#include "msg_sources.h"

namespace {

// What a number gives once the program has a table but no source holds it.
char g_single_space[] = " ";

char *find_in_table(msg_entry *const *table, int count, int msg_no)
{
	for (int i = 0; i < count; i++)
		if (table[i]->msg_no == msg_no)
			return table[i]->text;
	return nullptr;
}

}  // namespace

// The text of msg_no as its sources hold it, before the check of its
// arguments.
static char *find_message_text(int msg_no)
{
	char *text = catgets(kiv_catd, 1, msg_no, nullptr);
	if (text != nullptr)
		return text;
	if (msg_no == 0)
		return nullptr;
	// A program without a message table gets no library texts either.
	if (msgno == 0)
		return nullptr;
	if ((text = find_in_table(testmsgp, msgno, msg_no)) != nullptr)
		return text;
	if ((text = catgets(lib_catd, 1, msg_no, nullptr)) != nullptr)
		return text;
	if (msgnoL == 0)
		return g_single_space;
	if ((text = find_in_table(testmsgp_lib, msgnoL, msg_no)) != nullptr)
		return text;
	return g_single_space;
}

checked_text checked_message(int msg_no)
{
	const char *found = find_message_text(msg_no);
	if (found == nullptr)
		return {nullptr, nullptr};
	// A number of the library's own that none of its sources holds (its
	// message file and catalogue missing, say) takes its built-in text.
	if (found == g_single_space) {
		checked_text builtin = library_builtin_message(msg_no);
		if (builtin.text != nullptr) {
			msg_sources_report_library_missing(msg_no);
			return builtin;
		}
	}
	return check_message_text(msg_no, found);
}

extern "C" char *kiv_getmsg(int msg_no)
{
	return (char *)checked_message(msg_no).text;
}
