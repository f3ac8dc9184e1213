/*
 * What the suite's test programs share on top of libtest: the -o item list,
 * number words, the text of a numbered message as a format, and the steps of
 * the function trace.
 *
 * Every program's message text file holds DIAG_MSG_UNKNOWN_ITEM, a text with
 * one "%s" for the refused item, and DIAG_MSG_REPEATED_ITEM.
 */
#ifndef DIAG_COMMON_H
#define DIAG_COMMON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ERROR text for an -o item that the program does not know. */
#define DIAG_MSG_UNKNOWN_ITEM 6010
/* ERROR text for an -o item whose key came before: "%s" the item, "%s" the key. */
#define DIAG_MSG_REPEATED_ITEM 6014
/* Most distinct keys that the -o lists of one command line may give. */
#define DIAG_KEYS_MAX 16

/* Longest item of an -o list that is parsed; a longer one is refused. */
#define DIAG_ITEM_MAX 127

enum diag_item_result {
	DIAG_ITEM_UNKNOWN = -1,	/* not an item of the program: reported here */
	DIAG_ITEM_REFUSED = 0,	/* a known item with a bad value: the handler reported it */
	DIAG_ITEM_ACCEPTED = 1
};

/*
 * Splits text at commas into items "key=value" (or "key" alone, value NULL)
 * and hands each to handle, with the whole item for reports. Every item is
 * looked at, so that each bad one is named; an empty item or one longer than
 * DIAG_ITEM_MAX is unknown. A key that an earlier item of this or an earlier
 * -o list gave is refused, never handed on: a command line says each thing
 * once. Nonzero when every item was accepted: the result that the library's
 * process_args hook wants.
 */
int diag_parse_items(const char *text,
		     enum diag_item_result (*handle)(const char *key, const char *value,
						     const char *item));

/*
 * Reads a whole word as an unsigned number: decimal, or hexadecimal after
 * "0x". No sign, no blanks, nothing after the digits. 0 with *out set when
 * the word is such a number of at most max; -1 otherwise.
 */
int diag_parse_number(const char *word, unsigned long long max, unsigned long long *out);

/*
 * The program's numbered text msg_no for use as a send_message format, or
 * fallback (the same text, with the same conversions) when the catalogue and
 * the message file lack it.
 */
const char *diag_text(int msg_no, const char *fallback);

/* Names the device under test in every report line (before test_init). */
void diag_set_device(const char *name);

/* Function trace: enters function (sets func_name and traces the enter), and
 * leaves the function entered last. Nothing is reported unless -t is given. */
// The hooks that every test program of the suite shares: its own usage lines
// are texts 2010 to 2013 of its catalogue (CONSOLE), and a message from the
// suite is shown as text 2020 (VERBOSE).
void diag_show_usage(void);
void diag_show_message(const char *text);

void diag_enter(const char *function);
void diag_leave(void);

#ifdef __cplusplus
}
#endif

#endif
