// The -o item list, number words, numbered formats and trace steps shared by
// the suite's test programs.
#include "diag_common.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libtest.h"

namespace {

// The keys that the command line's -o lists gave so far.
char g_keys[DIAG_KEYS_MAX][DIAG_ITEM_MAX + 1];
int g_key_count = 0;

// Records key; false when it was given before (or too many keys were).
bool first_use_of(const char *key)
{
	for (int i = 0; i < g_key_count; i++)
		if (strcmp(g_keys[i], key) == 0)
			return false;
	if (g_key_count == DIAG_KEYS_MAX)
		return false;
	snprintf(g_keys[g_key_count++], sizeof g_keys[0], "%s", key);
	return true;
}

}  // namespace

extern "C" int diag_parse_items(const char *text,
				enum diag_item_result (*handle)(const char *key, const char *value,
								const char *item))
{
	int accepted = 1;
	const char *p = text;
	for (;;) {
		const char *end = strchr(p, ',');
		size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
		// The item as given, cut for the report when it is too long.
		char item[DIAG_ITEM_MAX + 1];
		size_t kept = len < DIAG_ITEM_MAX ? len : DIAG_ITEM_MAX;
		memcpy(item, p, kept);
		item[kept] = '\0';

		enum diag_item_result r = DIAG_ITEM_UNKNOWN;
		if (len > 0 && len <= DIAG_ITEM_MAX) {
			char key[DIAG_ITEM_MAX + 1];
			memcpy(key, item, kept + 1);
			char *value = strchr(key, '=');
			if (value != nullptr)
				*value++ = '\0';
			r = handle(key, value, item);
			bool first = r == DIAG_ITEM_UNKNOWN || first_use_of(key);
			if (r == DIAG_ITEM_ACCEPTED && !first) {
				kiv_message(0, KIV_ERROR, nullptr, DIAG_MSG_REPEATED_ITEM, item, key);
				r = DIAG_ITEM_REFUSED;
			}
		}
		if (r == DIAG_ITEM_UNKNOWN)
			kiv_message(0, KIV_ERROR, nullptr, DIAG_MSG_UNKNOWN_ITEM, item);
		if (r != DIAG_ITEM_ACCEPTED)
			accepted = 0;
		if (end == nullptr)
			break;
		p = end + 1;
	}
	return accepted;
}

extern "C" int diag_parse_number(const char *word, unsigned long long max, unsigned long long *out)
{
	if (word == nullptr)
		return -1;
	int base = 10;
	if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
		base = 16;
		word += 2;
	}
	// strtoull itself would take blanks, a sign and a bare "0x".
	if (!isxdigit((unsigned char)word[0]) || (base == 10 && !isdigit((unsigned char)word[0])))
		return -1;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(word, &end, base);
	if (errno != 0 || *end != '\0' || v > max)
		return -1;
	*out = v;
	return 0;
}

extern "C" const char *diag_text(int msg_no, const char *fallback)
{
	const char *text = kiv_getmsg(msg_no);
	// A single space is the library's answer for a number that no source
	// holds once the program's table has entries.
	if (text == nullptr || strcmp(text, " ") == 0)
		return fallback;
	return text;
}

extern "C" void diag_set_device(const char *name)
{
	size_t len = strnlen(name, KIV_NAME_SIZE - 1);
	memcpy(device_name_buf, name, len);
	device_name_buf[len] = '\0';
	device_name = device_name_buf;
}

extern "C" void diag_enter(const char *function)
{
	// A leave points func_name at the library's own text, so the name always
	// goes into the program's buffer and func_name back to it.
	size_t len = strnlen(function, KIV_NAME_SIZE - 1);
	memcpy(func_name_buf, function, len);
	func_name_buf[len] = '\0';
	func_name = func_name_buf;
	trace_before(nullptr);
}

extern "C" void diag_leave(void)
{
	trace_after(nullptr);
}

void diag_show_usage(void)
{
	for (int msg_no = 2010; msg_no <= 2013; msg_no++)
		kiv_message(0, KIV_CONSOLE, nullptr, msg_no);
}

void diag_show_message(const char *text)
{
	kiv_message(0, KIV_VERBOSE, nullptr, 2020, text);
}
