/*
 * floor_startup MSGFILE1 MSGFILE2 CAT1 CAT2: the start-up work a test program
 * must do and nothing else: read its own and the library's message text files,
 * open the two compiled catalogues, make the test message queue on the pid
 * file of DIAGMOND_PIDFILE; then close the catalogues and exit.
 */
#include <stdio.h>
#include <sys/ipc.h>

#include "floor_common.h"

int main(int argc, char **argv)
{
	if (argc != 5) {
		fputs("usage: floor_startup MSGFILE1 MSGFILE2 CAT1 CAT2\n", stderr);
		return 2;
	}
	floor_read_msgfile(argv[1]);
	floor_read_msgfile(argv[2]);
	nl_catd own = floor_catopen(argv[3]), lib = floor_catopen(argv[4]);
	floor_queue(floor_pidfile(), 'K', IPC_CREAT);
	catclose(own);
	catclose(lib);
	return 0;
}
