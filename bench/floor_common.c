/*
 * Wraps file, catalogue and queue calls so that a caller gets a usable result or the process ends,
 * and keeps the message texts in one static table.
 */
#include "floor_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

struct entry {
	int number;
	char *text;
};

/* The table a program keeps its texts in. */
static struct entry table[4096];

int floor_read_msgfile(const char *path)
{
	FILE *fp = fopen(path, "r");
	if (fp == NULL) {
		perror(path);
		exit(1);
	}
	int count = 0;
	char line[1024];
	while (fgets(line, sizeof line, fp) != NULL && count < 4096) {
		char *end;
		long number = strtol(line, &end, 10);
		/* Takes a line only when a space directly follows the number: "12 Disk" gives 12 and
		   "Disk" with its newline, while "# note" is skipped. */
		if (end == line || *end != ' ')
			continue;
		table[count].number = (int)number;
		table[count].text = strdup(end + 1);
		count++;
	}
	fclose(fp);
	return count;
}

nl_catd floor_catopen(const char *path)
{
	nl_catd catd = catopen(path, 0);
	if (catd == (nl_catd)-1) {
		perror(path);
		exit(1);
	}
	return catd;
}

int floor_queue(const char *pidfile, int proj, int flags)
{
	key_t key = ftok(pidfile, proj);
	if (key == (key_t)-1) {
		perror("ftok");
		exit(1);
	}
	/* With flags 0 the queue must already exist; IPC_CREAT makes it when absent. */
	int queue = msgget(key, flags | 0660);
	if (queue == -1) {
		perror("msgget");
		exit(1);
	}
	return queue;
}

const char *floor_pidfile(void)
{
	const char *pidfile = getenv("DIAGMOND_PIDFILE");
	if (pidfile == NULL) {
		fputs("DIAGMOND_PIDFILE is not set\n", stderr);
		exit(2);
	}
	return pidfile;
}
