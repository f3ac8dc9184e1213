/*
 * Starting the agent through the init system. When systemd runs, a unit
 * diagmond.service is loaded whose program is the same file as the diagmond
 * beside hwlaunch, and the unit's agent uses hwlaunch's key file (the
 * DIAGMOND_PIDFILE of the unit's Environment=, or the built-in one when it
 * sets none), and no agent runs on that key file yet, hwlaunch has systemd
 * start the agent, so that one agent runs, under systemd. Otherwise hwlaunch
 * runs diagmond itself (which says so when an agent runs already).
 */
#ifndef KIV_INIT_SYSTEM_H
#define KIV_INIT_SYSTEM_H

#include <stddef.h>

#define INIT_UNIT_NAME "diagmond.service"

/*
 * From the text that "systemctl show --property=LoadState --property=ExecStart"
 * prints: the program of the unit's ExecStart when the unit is loaded. 0, or
 * -1 when the unit is not loaded or names no program.
 */
int init_unit_program(const char *show, char *path, size_t size);

/*
 * From the text that "systemctl show --property=Environment" prints: the key
 * file of the unit's agent, DIAGMOND_PIDFILE's value there or the built-in
 * one. 0, or -1 when that value is not a plain absolute path that fits size.
 */
int init_unit_keyfile(const char *show, char *path, size_t size);

/*
 * 1 when the agent at agent_path was started through systemd; 0 when the init
 * system does not start it (hwlaunch starts it itself); -1 when systemd was
 * asked and failed (the reason is on standard error).
 */
int init_start_agent(const char *agent_path);

#endif
