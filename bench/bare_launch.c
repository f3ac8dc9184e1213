/*
 * bare_launch MSGFILE1 MSGFILE2 CAT1 CAT2 OPTION_FILE: the least a launch must
 * do, in plain C: read the two message text files, open the two compiled
 * catalogues, and make the launch's four round trips on the agent's command
 * queue (status, load, reset, start). The key file comes from DIAGMOND_PIDFILE.
 */
#include <nl_types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

struct record {
	long mtype;
	char mtext[5118];
};

static void read_whole(const char *path)
{
	FILE *fp = fopen(path, "r");
	if (fp == NULL) {
		perror(path);
		exit(1);
	}
	while (getc(fp) != EOF)
		;
	fclose(fp);
}

int main(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr, "usage: bare_launch MSGFILE1 MSGFILE2 CAT1 CAT2 OPTION_FILE\n");
		return 2;
	}
	read_whole(argv[1]);
	read_whole(argv[2]);
	nl_catd first = catopen(argv[3], 0), second = catopen(argv[4], 0);
	if (first == (nl_catd)-1 || second == (nl_catd)-1) {
		perror("catopen");
		return 1;
	}
	int queue = msgget(ftok(getenv("DIAGMOND_PIDFILE"), 85), 0660);
	if (queue < 0) {
		perror("msgget");
		return 1;
	}
	char load[128];
	snprintf(load, sizeof load, "load %s", argv[5]);
	const char *commands[] = {"status /", load, "reset", "start"};
	static struct record r;
	for (int i = 0; i < 4; i++) {
		r.mtype = 1;
		snprintf(r.mtext, 1032, "%s", commands[i]);
		if (msgsnd(queue, &r, 1032, 0) != 0 || msgrcv(queue, &r, sizeof r.mtext, 2, MSG_NOERROR) < 0) {
			perror("round trip");
			return 1;
		}
	}
	catclose(first);
	catclose(second);
	return 0;
}
