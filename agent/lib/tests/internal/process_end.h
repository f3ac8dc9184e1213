// Ending the process from the library. Several threads may come to end a test
// at once (reports whose exit code ends it, test_end, an interrupt or a fault
// taken by the signal thread). The first of them to claim the end owns it:
// it alone runs clean_up, and its exit status stands. Every other thread that
// comes to end the process waits, asleep, until the owner's exit ends it. The
// owner itself may come back on its way out (a report of clean_up's that ends
// the process, test_end under run-on-error, a report made by an exit handler):
// it goes on, and once its exit has begun a further lib_exit ends the process
// at once.
#ifndef LIBTEST_PROCESS_END_H
#define LIBTEST_PROCESS_END_H

// Claims the end of the process for the calling thread: true when this call
// claimed it, false when the thread owns it already. A thread that finds the
// end claimed by another does not return.
bool lib_end_claim();

// Whether the calling thread owns the end. Safe in a signal handler.
bool lib_end_owned();

// Makes the calling thread the owner of the end in place of one that cannot
// go on: the signal thread reporting a fault of the owner's, which waits in
// its handler.
void lib_end_adopt();

// Claims the end (waiting if another thread owns it), then ends the process
// with status.
[[noreturn]] void lib_exit(int status);

#endif
