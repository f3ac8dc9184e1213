/*
 * The processor test's known-answer kernels: short integer and floating-point
 * computations whose correct result is known in advance (a standard check
 * value or a mathematical identity), so that a wrong answer points at the
 * processor that computed it.
 */
#ifndef CPU_KERNELS_H
#define CPU_KERNELS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum cpu_check_kind { CPU_CHECK_INTEGER, CPU_CHECK_FLOAT };

/* Room for a result or an answer as text. */
#define CPU_VALUE_TEXT 40

struct cpu_check_result {
	const char *name;		/* the check, e.g. "crc32" */
	enum cpu_check_kind kind;
	int correct;			/* nonzero when the result is the answer */
	char found[CPU_VALUE_TEXT];	/* what the processor computed */
	char expected[CPU_VALUE_TEXT];	/* the known answer */
};

/* Number of checks; they are numbered from 0. */
size_t cpu_check_count(void);

/* The kind of check i. */
enum cpu_check_kind cpu_kind_of(size_t i);

/*
 * Runs check i on the calling thread and compares its result with the known
 * answer. With wrong_answer set the known answer is altered, so that a
 * correct processor fails the check (fault injection).
 */
void cpu_run_check(size_t i, int wrong_answer, struct cpu_check_result *r);

#ifdef __cplusplus
}
#endif

#endif
