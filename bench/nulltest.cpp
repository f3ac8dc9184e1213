// nulltest: the smallest test program on the library. It starts, ends and
// reports nothing else; the benchmarks run it where a test must run.
#include "libtest.h"

int main(int argc, char **argv)
{
	test_init(argc, argv, process_args, test_usage, nullptr);
	test_end();
}

extern "C" void clean_up(void) {}
extern "C" int process_args(char *) { return -1; }
extern "C" void test_usage(void) {}
extern "C" void msg_callback(long, char *) {}
