/*
 * Collects settings from the command line and later layers them into the agent's configuration.
 * add_option_setting only stores each pair unchecked; read_settings replays the pairs, in the
 * order they were added, through the setter that the file's lines also go through. Whatever is
 * applied later overwrites the field, and the first error at any step goes to fail_startup.
 */
#include "agent_options.h"

#include <limits.h>
#include <stdio.h>

#include "agent_config.h"
#include "start_sequence.h"

namespace agent {

// Settings from the command line, applied over the configuration file's.
const char *config_path;

namespace {

// Only the pointers are kept, so the strings must stay valid and unchanged until read_settings has
// run.
const char *option_settings[16][2];
int option_count;

}  // namespace

void usage(FILE *out)
{
	fprintf(out, "usage: diagmond [-f] [-c file] [-S socket] [-M folder] [-O name=value]\n"
		     "  -f          stay in the foreground (errors on standard error)\n"
		     "  -c file     configuration file (default: ../etc/" CONFIG_FILE_NAME " beside the programs)\n"
		     "  -S socket   forward reports to the syslog socket (syslog_socket)\n"
		     "  -M folder   keep kiv.prom in the folder (metrics_folder)\n"
		     "  -O name=value  any setting of the configuration file\n"
		     "  -h, --help  this text\n"
		     "The agent's pid file is DIAGMOND_PIDFILE; its log diagmond.log and the runs'\n"
		     "results streams (results/RUNID.jsonl) lie beside it. DIAGMOND_RESULTS=off: no\n"
		     "results streams.\n");
}

bool add_option_setting(const char *name, const char *value)
{
	// With 16 pairs held, the seventeenth is refused and nothing stored changes.
	if (option_count == (int)(sizeof option_settings / sizeof option_settings[0]))
		return false;
	option_settings[option_count][0] = name;
	option_settings[option_count][1] = value;
	option_count++;
	return true;
}

// The settings: defaults, the file, then the options.
void read_settings(const char *bindir, struct agent_config *c)
{
	char err[kErrMax];
	char path[PATH_MAX];
	agent_config_defaults(c);
	if (config_path == nullptr &&
	    snprintf(path, sizeof path, "%s/../etc/%s", bindir, CONFIG_FILE_NAME) >= (int)sizeof path)
		fail_startup("configuration file path too long: %s/../etc/%s", bindir, CONFIG_FILE_NAME);
	// Only a file named by config_path has to exist; when the default one is missing, the defaults
	// stand.
	if (agent_config_read(c, config_path != nullptr ? config_path : path, config_path != nullptr, err,
			      sizeof err) == -1)
		fail_startup("%s", err);
	for (int i = 0; i < option_count; i++)
		if (agent_config_set(c, option_settings[i][0], option_settings[i][1], err, sizeof err) == -1)
			fail_startup("%s", err);
}

}  // namespace agent
