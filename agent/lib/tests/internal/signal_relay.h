// The library's signals are acted on by a thread of the library, never inside
// a signal handler: the handler records the signal and wakes that thread, and
// then parks the thread it interrupted where the run goes no further there
// (an interrupt that ends the run, a fault, whose instruction would only run
// again). It takes the signal's default action itself only where no thread
// of the library can act: in a child made by fork, for a fault of the signal
// thread itself, or when the record cannot be written.
//
// SIGHUP and SIGINT run finish_sig there. A fault signal (SIGILL, SIGBUS,
// SIGSEGV) runs exception there while the faulting thread waits in its
// handler; the signal thread takes over the library locks that the faulting
// thread held, so the report never waits on them. In a child made by fork
// (where the library's threads do not exist) the signals take their default
// action, and SIGUSR2 is ignored.
#ifndef LIBTEST_SIGNAL_RELAY_H
#define LIBTEST_SIGNAL_RELAY_H

// Installs the relay for sig: SIGHUP and SIGINT (finish_sig), SIGILL, SIGBUS,
// SIGSEGV (exception). Starts the signal thread on first use. 0 on success,
// -1 when the signal keeps its former action.
int relay_install(int sig);

// SIGINT stays pending for the rest of the process: held in the calling thread
// and no longer acted on by the library. When an interrupt came first, the
// calling thread waits here while the signal thread ends the process through
// finish_sig, unless the calling thread is ending the process already.
void relay_hold_sigint();

// Called before a report is delivered: once an interrupt has been sent to
// the process, the calling thread waits while the signal thread ends the
// process, so that no later report goes out. The signal thread's own reports
// (those of clean_up), those of a thread that is ending the process already
// (the interrupt then waits for it), and reports made while the thread holds a
// library lock go on. An interrupt taken by the thread that is ending the
// process is not acted on.
void relay_stop_if_interrupted();

// Installs the SIGUSR2 relay: each SIGUSR2 adds one to the eventfd `wake_fd`,
// which the receiving thread reads. That thread is started by the signal
// thread, with start_receiver, when the first SIGUSR2 comes. 0 on success,
// -1 with errno set when SIGUSR2 is not served.
int relay_install_usr2(int wake_fd, void (*start_receiver)());

// Starts a detached thread of the library with every signal blocked (it
// serves signals and takes none). 0, or the error number. Called from a
// thread of the program, it keeps that thread's signal mask, which a child
// forked by a library thread gets back (relay_reset_in_child).
int relay_start_thread(void *(*thread_main)(void *));

// Gives a library thread its signal mask: every signal blocked, so that they
// reach the program's threads, except the fault signals when faults_open (a
// fault in that thread is then reported like any other). The calling thread
// counts as the library's from then on.
void relay_library_thread_mask(bool faults_open);

#endif
