// What the launcher trusts, decided in one place. tolvar is installed
// set-user-id root, so whoever runs it may be a hostile local user: nothing
// they choose (working folder, argv[0], PATH, environment, resource limits,
// signal state, open descriptors, links) may pick what runs or is read as
// root. Programs, message files and catalogues come only from the folder of
// the running executable, and only when root owns it all and nobody else can
// change it; the ids become root's alone; every program started gets a small
// fixed state of its own.
#ifndef TOLVAR_PRIVILEGE_H
#define TOLVAR_PRIVILEGE_H

#include <stddef.h>

// The launcher runs in secure execution (set-user-id or set-group-id): its
// caller is not who it runs as.
bool privilege_secure(void);

// Finds the folder of the running executable (from the executable itself)
// and, in secure execution, checks that it, every folder above it, the
// launcher, hwlaunch, scriptrun, diagmond and the message files and
// catalogues the launcher would read are root's and writable by nobody else.
// Fixes the agent's pid file for this process. 0, or -1 with a message naming
// the path already written on standard error.
int privilege_take_home(void);

// The folder found by privilege_take_home, and the suite's programs in it.
const char *privilege_bin_folder(void);
// The name the launcher goes by (its reports carry it): in secure execution
// the running executable's own file name, not the argv0 its caller chose.
const char *privilege_own_name(const char *argv0);
const char *privilege_program(const char *name);	// "<folder>/<name>", one buffer per call site

// Real, effective and saved user and group ids 0, no supplementary groups;
// in secure execution also the system's settings for what a caller leaves
// on a process (process_defaults.h). 0; -1 with errno set when an id could
// not be set; -2 with the message written when a setting could not be put
// back.
int privilege_become_root(void);

// Whether the agent may be started from this process: in secure execution
// not while a hard resource limit of the caller's that harms it stays
// (process_defaults_limit_lowered) or a control exec keeps that cannot be
// undone (exec_controls_kept), nor while the process is in a control
// group of a user's (control_groups_foreign): the long-lived agent would keep
// it, and serve every operator with it.
// 1 yes; 0 with the reason in why.
int privilege_agent_start_ok(char *why, size_t whylen);

// In secure execution, an option file is accepted only when it is a plain
// name (no '/', not starting with '.') of a regular file of root's in the
// suite's options folder, writable by nobody else. 1 accepted; 0 with the
// reason in why.
int privilege_option_file_ok(const char *name, char *why, size_t whylen);

// In secure execution, a script argument ("run.tv_NAME") is accepted only
// when it has letters, digits, '.', '_' and '-' alone and does not start with
// '.': the name becomes the device of the launcher's reports in the agent's
// log. 1 accepted; 0 with the reason in why.
int privilege_script_name_ok(const char *arg, char *why, size_t whylen);

// In secure execution, the caller's environment goes, before anything reads
// it (the C library takes TZ, say, for the time of every report line and for
// the year check, and the caller would set them for root's log), and the
// files the launcher makes get mode 022's umask, not the caller's.
void privilege_drop_callers_settings(void);

// Prepares, before a fork, the environment every program started gets, and
// in secure execution gives this process (and so its children) the system's
// settings again (process_defaults.h). on_callers_output: the program writes
// on the caller's standard output and error, and is told to bound its writes
// there (caller_output.h). 0, or -1 with the message written.
int privilege_prepare_child(int on_callers_output);

// In a child between fork and exec (async-signal-safe calls only): umask
// 022, default signal actions and an empty mask, no descriptor above standard
// error. Then
// executes path with argv and the prepared environment; returns only when
// the execution failed.
void privilege_exec(const char *path, char *const argv[]);

#endif
