/*
 * floor_launch AGENT_EXE MSGFILE1 MSGFILE2 CAT1 CAT2 OPTION_FILE: the work of
 * one launch with the agent up, in plain C, against the same agent: the pid
 * file read and the agent's process checked (state, owner, program), the
 * command queue opened and its owner checked, the two message text files read
 * and the two catalogues opened, the test message queue made, the launch's
 * round trips (status, load, reset, start) with the INFO report between reset
 * and start sent as a Report record of the same form on the report queue.
 * Once the command queue is open the kernel session is taken as the launcher
 * takes it: the terminal's stop signals ignored, an exclusive flock on root's
 * "diagmond.session" beside the pid file (opened without following a link,
 * checked as a regular file of root's writable by nobody else), this pid
 * written over the last holder's (the file cut only when that was longer);
 * given back before the end. Each request carries its
 * number after the command's zero and only the reply with it is taken.
 * The pid file comes from DIAGMOND_PIDFILE.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "floor_common.h"

struct record {
	long mtype;
	char mtext[5118];
};

static void check_owner(int queue)
{
	struct msqid_ds ds;
	if (msgctl(queue, IPC_STAT, &ds) != 0 || ds.msg_perm.uid != 0 || ds.msg_perm.cuid != 0) {
		fputs("queue not root's\n", stderr);
		exit(1);
	}
}

static long read_small(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	ssize_t got = read(fd, buf, size - 1);
	close(fd);
	if (got < 0)
		return -1;
	buf[got] = '\0';
	return got;
}

static void check_agent(const char *pidfile, const char *agent_exe)
{
	char line[24], path[64], buf[1024];
	int fd = open(pidfile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		perror(pidfile);
		exit(1);
	}
	ssize_t got = read(fd, line, sizeof line - 1);
	close(fd);
	if (got <= 0) {
		fputs("no pid\n", stderr);
		exit(1);
	}
	line[got] = '\0';
	long pid = strtol(line, NULL, 10);
	snprintf(path, sizeof path, "/proc/%ld/stat", pid);
	char *paren;
	if (read_small(path, buf, sizeof buf) <= 0 || (paren = strrchr(buf, ')')) == NULL || paren[2] == 'Z') {
		fputs("agent not running\n", stderr);
		exit(1);
	}
	snprintf(path, sizeof path, "/proc/%ld/status", pid);
	if (read_small(path, buf, sizeof buf) <= 0 || strstr(buf, "\nUid:\t0\t") == NULL) {
		fputs("agent not root\n", stderr);
		exit(1);
	}
	struct stat running, agent;
	snprintf(path, sizeof path, "/proc/%ld/exe", pid);
	if (stat(path, &running) != 0 || stat(agent_exe, &agent) != 0 || running.st_ino != agent.st_ino ||
	    running.st_dev != agent.st_dev) {
		fputs("not the agent\n", stderr);
		exit(1);
	}
}

static void round_trip(int queue, const char *command, struct record *r)
{
	static unsigned long seq;
	char id[40];
	int id_len = snprintf(id, sizeof id, "#%ld:%lu:%lld", (long)getpid(), ++seq, (long long)time(NULL)) + 1;
	size_t len = strlen(command);
	memset(r->mtext, 0, 1032);
	r->mtype = 1;
	memcpy(r->mtext, command, len + 1);
	memcpy(r->mtext + len + 1, id, (size_t)id_len);
	if (msgsnd(queue, r, 1032, 0) != 0) {
		perror("msgsnd");
		exit(1);
	}
	for (;;) {
		memset(r->mtext, 0, 100);
		ssize_t got = msgrcv(queue, r, sizeof r->mtext, 2, MSG_NOERROR);
		if (got < 0) {
			perror("msgrcv");
			exit(1);
		}
		size_t text = strnlen(r->mtext, (size_t)got);
		if (text + 1 + (size_t)id_len <= (size_t)got && memcmp(r->mtext + text + 1, id, (size_t)id_len) == 0)
			return;
	}
}

/* The session file beside the pid file, locked; its descriptor. */
static int take_session(const char *pidfile)
{
	static const int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
	struct sigaction ignore;
	memset(&ignore, 0, sizeof ignore);
	sigemptyset(&ignore.sa_mask);
	ignore.sa_handler = SIG_IGN;
	for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++)
		sigaction(stops[i], &ignore, NULL);
	char path[4096];
	const char *slash = strrchr(pidfile, '/');
	if (slash == NULL)
		snprintf(path, sizeof path, "diagmond.session");
	else
		snprintf(path, sizeof path, "%.*s/diagmond.session", (int)(slash - pidfile), pidfile);
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
	    (st.st_mode & 022) != 0) {
		perror(path);
		exit(1);
	}
	/* Bounded: 30 s, as the launcher's default. */
	for (int tries = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; tries++) {
		if (tries == 30000) {
			fputs("session held\n", stderr);
			exit(1);
		}
		usleep(1000);
	}
	char line[24];
	int len = snprintf(line, sizeof line, "%ld\n", (long)getpid());
	if (pwrite(fd, line, (size_t)len, 0) != len || fstat(fd, &st) != 0 || (st.st_size > len && ftruncate(fd, len) != 0)) {
		perror(path);
		exit(1);
	}
	return fd;
}

static void give_session(int fd)
{
	static const int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
	flock(fd, LOCK_UN);
	close(fd);
	for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++)
		signal(stops[i], SIG_DFL);
}

static void info_report(const char *pidfile, const char *device)
{
	static struct {
		long mtype;
		char line[1104];
	} rec;
	char stamp[128];
	time_t now = time(NULL);
	struct tm local;
	localtime_r(&now, &local);
	strftime(stamp, sizeof stamp, "%x %X", &local);
	rec.mtype = 4;
	int len = snprintf(rec.line, sizeof rec.line, "Diagnostic.tolvar.2000 %s tolvar %s INFO: Launching the test run.\n",
			   stamp, device);
	int queue = floor_queue(pidfile, 'A', 0);
	check_owner(queue);
	if (msgsnd(queue, &rec, (size_t)len, 0) != 0) {
		perror("msgsnd");
		exit(1);
	}
}

int main(int argc, char **argv)
{
	if (argc != 7) {
		fputs("usage: floor_launch AGENT_EXE MSGFILE1 MSGFILE2 CAT1 CAT2 OPTION_FILE\n", stderr);
		return 2;
	}
	const char *pidfile = floor_pidfile();
	check_agent(pidfile, argv[1]);
	int commands = floor_queue(pidfile, 85, 0);
	check_owner(commands);
	int session = take_session(pidfile);
	floor_read_msgfile(argv[2]);
	floor_read_msgfile(argv[3]);
	check_owner(floor_queue(pidfile, 'K', IPC_CREAT));
	nl_catd own = floor_catopen(argv[4]), lib = floor_catopen(argv[5]);

	char device[80], load[128];
	snprintf(device, sizeof device, "%s", argv[6]);
	char *suffix = strstr(device, ".tvopt");
	if (suffix != NULL)
		*suffix = '\0';
	snprintf(load, sizeof load, "load %s", argv[6]);
	static struct record r;
	round_trip(commands, "status /", &r);
	if (strstr(r.mtext, "idle") == NULL) {
		fprintf(stderr, "not idle: %s\n", r.mtext);
		return 1;
	}
	round_trip(commands, load, &r);
	round_trip(commands, "reset", &r);
	info_report(pidfile, device);
	round_trip(commands, "start", &r);
	if (strncmp(r.mtext, "DONE", 4) != 0) {
		fprintf(stderr, "not started: %s\n", r.mtext);
		return 1;
	}
	give_session(session);
	catclose(own);
	catclose(lib);
	return 0;
}
