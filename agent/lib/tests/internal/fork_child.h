// The library in a child of fork. The child has only the thread that forked;
// the others may have been in the middle of a report, holding its locks, with
// the state they guard half changed. The library's fork handler makes the
// child's state its own: the locks that other threads held are free, the
// report queue is looked up afresh by the first report, the held reports are
// the parent's, an end of the process that another thread had begun is not
// the child's, and the interrupts that threads waiting in system_kiv ignore
// have the child's own actions again; the console lock's own mutex is free
// and the child holds no console lock. (The count of reports not yet
// delivered, which an ending thread waits for, is put right by compose.cpp's
// own handler, and the local time of the time stamps has handlers of its
// own: see local_time.h; so has the short lock under which system_kiv's
// waiters change the actions of SIGINT and SIGQUIT: process_utils.cpp.)
//
// The other way, taking every lock before the fork and giving them back
// after it, would make fork wait for another thread's delivery, which a full
// report queue holds until the agent reads, and for ever for a lock that a
// thread waiting for the end of the process keeps.
#ifndef LIBTEST_FORK_CHILD_H
#define LIBTEST_FORK_CHILD_H

// The fork handler run in the child (registered with pthread_atfork when the
// library is loaded).
void lib_fork_child();

// In the child: SIGINT and SIGQUIT, which the parent ignores while its threads
// wait in system_kiv, get back the actions those waiters kept, and the count
// of waiters starts again at none (process_utils.cpp).
void system_waits_reset_in_child();

// In the child: the console lock's record of this process's hold, and its
// mutex and condition, start afresh; a hold of the parent's is not the
// child's, which the system gives no undo record (console_sem.cpp).
void console_hold_reset_in_child();

// In the child: the locks of the texts' sources (the numbers named once),
// of the registered message formats and of the start of the signal thread
// are free (msg_sources.cpp, msg_formats.cpp, signal_relay.cpp). A child
// forked by one of the library's own threads, which block every signal, gets
// the program's signal mask back (the one it had when the library started
// its first thread).
void msg_sources_reset_in_child();
void msg_formats_reset_in_child();
void relay_reset_in_child();

#endif
