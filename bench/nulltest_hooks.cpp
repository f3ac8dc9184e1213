// The library's hooks for a benchmark that reports but never ends through a
// report.
#include "libtest.h"

extern "C" void clean_up(void) {}
extern "C" int process_args(char *) { return -1; }
extern "C" void test_usage(void) {}
extern "C" void msg_callback(long, char *) {}
