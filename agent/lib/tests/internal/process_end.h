// Ending the process from the library. Several threads may end a test at
// once (two fatal reports, a report and test_end), and the C library's exit
// must run only once: the first thread exits, any later one waits for the
// process to go. A report made by the exiting thread itself on its way out
// (from an exit handler) ends the process at once.
#ifndef LIBTEST_PROCESS_END_H
#define LIBTEST_PROCESS_END_H

[[noreturn]] void lib_exit(int status);

#endif
