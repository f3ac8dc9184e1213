/*
 * The launcher's command line, looked at before anything else happens: the
 * full usage on --help (standard output, exit status 0), and the words that
 * the library's option parsing would refuse (its letters and the ranges of
 * its numbers, from the library's own definition, std_options.h). The library reads the options
 * again in test_init and reports a bad command line to the agent; when the
 * agent is down, the launcher refuses it on standard error instead of
 * starting the agent for it.
 */
#ifndef TOLVAR_COMMAND_LINE_H
#define TOLVAR_COMMAND_LINE_H

#include <stdbool.h>
#include <stddef.h>

/* Exit status of a bad command line, as the library's. */
#define TOLVAR_EXIT_BAD_COMMAND_LINE 96

/* Ends the process with the full usage on --help alone (argc 2). */
void tolvar_help_if_asked(int argc, char **argv);

/* Checks argv[1..argc-1] (the year already dropped) as the library will:
 * true, with why it is refused in reason, when the library would refuse it. */
bool tolvar_command_line_bad(int argc, char **argv, char *reason, size_t size);

/* The usage and the reason on standard error; exit status 96. */
[[noreturn]] void tolvar_refuse_command_line(const char *reason);

#endif
