#include "privilege.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "caller_output.h"
#include "ipc_trust.h"
#include "keyfile.h"
#include "control_groups.h"
#include "exec_controls.h"
#include "process_defaults.h"
#include "self_exe.h"
#include "signal_defaults.h"

namespace {

constexpr size_t kWhyMax = PATH_MAX + 128;
// The search path every program started in secure execution gets.
const char kSafePath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// For a program that writes on the caller's standard output and error
// (scriptrun follows the run there): bounded as the launcher's own.
const char kBoundedOutput[] = KIV_CALLER_OUTPUT_ENV "=bounded";
// What must be root's beside the launcher: the programs it starts and the
// one the agent's identity is checked against.
const char *const kPrograms[] = {"hwlaunch", "scriptrun", "diagmond"};
// The message files and catalogues the launcher reads: the library looks
// for the text files from its program's folder, and finds the catalogues
// two folders up.
const char *const kTextFolders[] = {"../locale/C/LC_MESSAGES", "../../locale/C/LC_MESSAGES",
				    "../../../locale/C/LC_MESSAGES", "."};
const char *const kTextFiles[] = {"tolvar.msg", "tolvar.cat", "libtest.msg", "libtest.cat"};

char bin_folder[PATH_MAX];
char exe_name[NAME_MAX + 1];
char pidfile[PATH_MAX];
char env_pidfile[PATH_MAX + sizeof KIV_PIDFILE_ENV + 1];
char *child_env[4];
char **prepared_env;

[[gnu::format(printf, 1, 2)]] int refuse(const char *fmt, ...);

int refuse(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("tolvar: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	return -1;
}

// dir/rel with each leading "../" taken off dir, so that the result names
// the real folder (a link in the path was already ruled out).
bool join_up(const char *dir, const char *rel, char *out, size_t len)
{
	char base[PATH_MAX];
	snprintf(base, sizeof base, "%s", dir);
	while (strncmp(rel, "../", 3) == 0) {
		char *slash = strrchr(base, '/');
		if (slash == nullptr)
			return false;
		if (slash == base)
			base[1] = '\0';
		else
			*slash = '\0';
		rel += 3;
	}
	if (strcmp(rel, ".") == 0)
		return snprintf(out, len, "%s", base) < (int)len;
	return snprintf(out, len, "%s%s%s", base, strcmp(base, "/") == 0 ? "" : "/", rel) < (int)len;
}

// Each message file or catalogue that the launcher would read must be root's.
int check_texts()
{
	char why[kWhyMax];
	for (const char *rel : kTextFolders) {
		char folder[PATH_MAX];
		if (!join_up(bin_folder, rel, folder, sizeof folder))
			continue;
		struct stat st;
		if (lstat(folder, &st) != 0)
			continue;
		bool folder_checked = false;
		for (const char *name : kTextFiles) {
			char path[PATH_MAX];
			if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path ||
			    lstat(path, &st) != 0)
				continue;
			if (!folder_checked && !kiv_folder_trusted(folder, 1, why, sizeof why))
				return refuse("message files in %s refused: %s", folder, why);
			folder_checked = true;
			if (!kiv_file_trusted(path, why, sizeof why))
				return refuse("message file refused: %s", why);
		}
	}
	return 0;
}

// The pid file of this launcher: built in, or (in the launcher's test build)
// at a place fixed beside its program, since the setting is not read in
// secure execution. The test build hands it to the programs it starts run
// by root too (they get the environment), so that a test never starts or
// reaches the host's agent.
int fix_pidfile()
{
#ifdef TOLVAR_PIDFILE_BESIDE_PROGRAM
	if (!join_up(bin_folder, TOLVAR_PIDFILE_BESIDE_PROGRAM, pidfile, sizeof pidfile))
		return refuse("pid file path too long beside %s", bin_folder);
	kiv_set_keyfile(pidfile);
	if (!privilege_secure() && setenv(KIV_PIDFILE_ENV, pidfile, 1) != 0)
		return refuse("cannot pass the pid file on: setenv %s: %s", KIV_PIDFILE_ENV, strerror(errno));
#else
	snprintf(pidfile, sizeof pidfile, "%s", kiv_keyfile());
#endif
	return 0;
}

}  // namespace

bool privilege_secure(void)
{
	return getauxval(AT_SECURE) != 0;
}

int privilege_take_home(void)
{
	char exe[PATH_MAX];
	char err[kWhyMax];
	if (host_self_exe(exe, sizeof exe, bin_folder, sizeof bin_folder, err, sizeof err) != 0)
		return refuse("cannot find the launcher's own program: %s", err);
	snprintf(exe_name, sizeof exe_name, "%s", strrchr(exe, '/') + 1);
	if (fix_pidfile() != 0)
		return -1;
	if (!privilege_secure())
		return 0;

	char why[kWhyMax];
	if (!kiv_folder_trusted(bin_folder, 1, why, sizeof why))
		return refuse("refusing to run from %s: %s", exe, why);
	if (!kiv_file_trusted(exe, why, sizeof why))
		return refuse("refusing to run %s: %s", exe, why);
	for (const char *name : kPrograms)
		if (!kiv_file_trusted(privilege_program(name), why, sizeof why))
			return refuse("refusing to start %s: %s", privilege_program(name), why);
	return check_texts();
}

const char *privilege_bin_folder(void)
{
	return bin_folder;
}

const char *privilege_own_name(const char *argv0)
{
	// A caller's argv0 would put another test's name on the launcher's
	// reports, and the agent counts a test's reports by its name.
	if (!privilege_secure() || exe_name[0] == '\0')
		return argv0;
	return exe_name;
}

const char *privilege_program(const char *name)
{
	static char path[PATH_MAX + NAME_MAX + 2];
	snprintf(path, sizeof path, "%s/%s", bin_folder, name);
	return path;
}

int privilege_become_root(void)
{
	// Groups first, while the process may still change them.
	if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
		return -1;
	char why[256];
	if (privilege_secure() && process_defaults_restore(why, sizeof why) != 0) {
		refuse("%s", why);
		return -2;
	}
	return 0;
}

int privilege_agent_start_ok(char *why, size_t whylen)
{
	if (!privilege_secure())
		return 1;
	char limit[256];
	if (process_defaults_limit_lowered(limit, sizeof limit)) {
		snprintf(why, whylen, "%s, and the agent would keep it for every later run", limit);
		return 0;
	}
	if (exec_controls_kept(limit, sizeof limit)) {
		snprintf(why, whylen, "%s, and the agent would keep it for every later run", limit);
		return 0;
	}
	if (control_groups_foreign(limit, sizeof limit)) {
		snprintf(why, whylen, "%s, and the agent would stay under that user's control for every later run", limit);
		return 0;
	}
	return 1;
}

int privilege_option_file_ok(const char *name, char *why, size_t whylen)
{
	if (!privilege_secure())
		return 1;
	if (name[0] == '\0' || strchr(name, '/') != nullptr || name[0] == '.') {
		snprintf(why, whylen, "only a file of the suite's options folder may be named (no '/', not starting with '.')");
		return 0;
	}
	char folder[PATH_MAX], path[PATH_MAX];
	if (!join_up(bin_folder, "../options", folder, sizeof folder) ||
	    snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path) {
		snprintf(why, whylen, "options folder path too long");
		return 0;
	}
	if (!kiv_folder_trusted(folder, 1, why, whylen) || !kiv_file_trusted(path, why, whylen))
		return 0;
	return 1;
}

int privilege_script_name_ok(const char *arg, char *why, size_t whylen)
{
	if (!privilege_secure())
		return 1;
	if (arg[0] == '.') {
		snprintf(why, whylen, "a script argument may not start with '.'");
		return 0;
	}
	for (const char *c = arg; *c != '\0'; c++) {
		if (isalnum((unsigned char)*c) || *c == '.' || *c == '_' || *c == '-')
			continue;
		snprintf(why, whylen, "only letters, digits, '.', '_' and '-' may make a script argument (character %d is 0x%02x)",
			 (int)(c - arg) + 1, (unsigned)(unsigned char)*c);
		return 0;
	}
	// The script's name follows ".tv" and one more character; it names a
	// file of the scripts folder, and is no option to the programs it reaches.
	const char *mark = strstr(arg, ".tv");
	const char *name = mark != nullptr && mark[3] != '\0' ? mark + 4 : "";
	if (name[0] == '.' || name[0] == '-') {
		snprintf(why, whylen, "a script name may not start with '%c'", name[0]);
		return 0;
	}
	return 1;
}

void privilege_drop_callers_settings(void)
{
	if (!privilege_secure())
		return;
	clearenv();
	umask(022);
}

int privilege_prepare_child(int on_callers_output)
{
	extern char **environ;
	if (!privilege_secure()) {
		prepared_env = environ;
		return 0;
	}
	// The caller's settings stay behind (DIAGMOND_PIDFILE, NLSPATH, LD_*,
	// IFS, ENV, ...); the agent is told the launcher's own pid file.
	snprintf(env_pidfile, sizeof env_pidfile, "%s=%s", KIV_PIDFILE_ENV, pidfile);
	child_env[0] = const_cast<char *>(kSafePath);
	child_env[1] = env_pidfile;
	child_env[2] = on_callers_output ? const_cast<char *>(kBoundedOutput) : nullptr;
	child_env[3] = nullptr;
	prepared_env = child_env;
	char why[256];
	if (process_defaults_restore(why, sizeof why) != 0)
		return refuse("%s", why);
	return 0;
}

void privilege_exec(const char *path, char *const argv[])
{
	umask(022);
	host_signal_defaults(nullptr, 0);
	close_range(STDERR_FILENO + 1, ~0U, 0);
	execve(path, argv, prepared_env);
}
