// flood [-s] N: a stand-in test that sends N INFO reports of the library's
// line form to the agent's report queue (keyed on DIAGMOND_PIDFILE) as fast
// as the queue takes them, then exits 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "keyfile.h"

int main(int argc, char **argv)
{
	int first = argc > 1 && strcmp(argv[1], "-s") == 0 ? 2 : 1;
	if (first >= argc) {
		fprintf(stderr, "usage: flood [-s] N\n");
		return 2;
	}
	long n = atol(argv[first]);
	int queue = msgget(ftok(kiv_keyfile(), KIV_PROJ_REPORT), 0);
	if (queue == -1) {
		perror("flood: msgget");
		return 1;
	}
	static struct {
		long mtype;
		char text[512];
	} rec;
	rec.mtype = 4;	// INFO
	for (long i = 0; i < n; i++) {
		int len = snprintf(rec.text, sizeof rec.text,
				   "Diagnostic.flood.2001 12/23/26 10:00:00 flood(P%ld) cpu INFO: Processor %ld, pass %ld: "
				   "4 of 4 integer and 4 of 4 floating-point answers correct.||%ld,%ld,4,4",
				   i % 16, i % 16, i, i % 16, i);
		if (msgsnd(queue, &rec, (size_t)len, 0) == -1) {
			perror("flood: msgsnd");
			return 1;
		}
	}
	return 0;
}
