// Ending the process from the library. Several threads may come to end a test
// at once (reports whose exit code ends it, test_end, an interrupt or a fault
// taken by the signal thread). The first of them to claim the end owns it:
// it alone runs clean_up, and its exit status stands. Every other thread that
// comes to end the process waits, asleep, until the owner's exit ends it. The
// owner itself may come back on its way out (a report of clean_up's that ends
// the process, test_end under run-on-error, a report made by an exit handler):
// it goes on, and once its exit has begun a further lib_exit ends the process
// at once.
//
// A thread that waits for the end while it holds library locks (a delivery
// failure inside delivery, an interrupt taken there) never gives them back:
// it records them as parked, and the owner's reports go on without them
// rather than wait for ever.
#ifndef LIBTEST_PROCESS_END_H
#define LIBTEST_PROCESS_END_H

// Claims the end of the process for the calling thread: true when this call
// claimed it, false when the thread owns it already. A thread that finds the
// end claimed by another does not return.
bool lib_end_claim();

// Claims the end without waiting: 1 when this call claimed it, 0 when the
// thread owns it already, -1 when another thread owns it.
int lib_end_try_claim();

// Records the locks in mask as held by a thread that waits for the end.
// Safe in a signal handler.
void lib_end_park_locks(unsigned mask);
// The locks recorded so.
unsigned lib_end_parked_locks();
// Records the calling thread's locks as parked and waits until the owner's
// exit ends the process. Safe in a signal handler.
[[noreturn]] void lib_end_park();

// Whether the calling thread owns the end. Safe in a signal handler.
bool lib_end_owned();

// Makes the calling thread the owner of the end in place of one that cannot
// go on: the signal thread reporting a fault of the owner's, which waits in
// its handler.
void lib_end_adopt();

// In a child of fork: an end claimed, begun or waited for by a thread that
// stayed in the parent is not the child's, whose only thread may end it.
// A child forked while another thread was inside exit ends, through
// lib_exit, with _exit once standard I/O is flushed: the C library's lock of
// the exit handlers, held in the parent at the fork, is never free there.
void lib_end_reset_in_child();

// The exit status of a process ended with code: its low eight bits, or 255
// for a nonzero code whose low eight bits are 0, which must not read as
// success.
int lib_exit_status(int code);

// Claims the end (waiting if another thread owns it), then ends the process
// with lib_exit_status(code) (see lib_end_reset_in_child for a child forked
// while its parent exited).
[[noreturn]] void lib_exit(int code);

// Whether the exit of lib_exit has begun (its exit handlers run).
bool lib_exit_begun();
// Ends the process at once with the status of the exit that has begun.
[[noreturn]] void lib_exit_as_begun();

// The interrupt's end after lib_end_try_claim: clean_up when claimed, then
// the interrupted status.
[[noreturn]] void lib_finish_interrupted(bool claimed);

#endif
