/*
 * The agent's command line settings: the configuration file (-c) and the
 * settings given with -S, -M and -O, applied over the file's at start-up.
 */
#ifndef DIAGMOND_AGENT_OPTIONS_H
#define DIAGMOND_AGENT_OPTIONS_H

#include <stdio.h>

struct agent_config;

namespace agent {

/* -c: the configuration file, absolute; nullptr for the one beside the
 * programs. */
extern const char *config_path;

/* The usage text, to out. */
void usage(FILE *out);

/* Keeps one setting of the command line (at most 16); false when full. */
bool add_option_setting(const char *name, const char *value);

/* The settings: defaults, the file, then the options. A failure ends the
 * start-up (fail_startup). */
void read_settings(const char *bindir, struct agent_config *c);

}  // namespace agent

#endif
