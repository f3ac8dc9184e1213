/*
 * The kernel's commands, one function each, called by kernel_command with the
 * text after the command's word: each writes its reply (at most len - 1
 * characters) into reply. Loading, resetting and starting are refused while a
 * run goes.
 */
#ifndef DIAGMOND_KERNEL_COMMANDS_H
#define DIAGMOND_KERNEL_COMMANDS_H

#include <stddef.h>

namespace kernel {

bool is_blank(char c);

/* Matches the first word of text; *rest is what follows it, blanks skipped. */
bool word_is(const char *text, const char *word, const char **rest);

void do_status(char *reply, size_t len);
void do_load(const char *file, char *reply, size_t len);
void do_script(const char *text, char *reply, size_t len);
void do_reset(char *reply, size_t len);
void do_start(char *reply, size_t len);
void do_stop(char *reply, size_t len);
void do_follow(const char *text, char *reply, size_t len);

}  // namespace kernel

#endif
