// Message text files read into the two in-memory message tables, and the
// reader's process-wide state. The reader serves one file at a time, during
// start-up; the tables do not change afterwards and are read without locks.
#ifndef LIBTEST_MSG_CATALOG_H
#define LIBTEST_MSG_CATALOG_H

#include <stddef.h>

enum {
	KIV_MSG_TABLE_SIZE = 2000,	/* entries per table */
	KIV_MSG_TEXT_MAX = 1024,	/* characters of one message text */
	KIV_MSGFNAME_SIZE = 80
};

// One separately allocated entry: the number followed by its text.
struct msg_entry {
	int msg_no;
	char text[1];	// allocated with the text's length
};

extern "C" {
extern struct msg_entry *testmsgp[KIV_MSG_TABLE_SIZE];	// the program's messages
extern int msgno;					// entries in testmsgp
extern struct msg_entry *testmsgp_lib[KIV_MSG_TABLE_SIZE];	// the library's messages
extern int msgnoL;					// entries in testmsgp_lib

extern int oneLibtest;	// 1 while the library's file is read
extern int lineno;	// current line of the file, from 1
extern int ateof;	// the end of the file has been met
extern int text_len;	// length of the text being read
extern char msgfname[KIV_MSGFNAME_SIZE];	// path of the file being read
}

#endif
