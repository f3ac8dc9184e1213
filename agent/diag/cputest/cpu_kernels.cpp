// Known-answer kernels of the processor test. Each kernel reads its inputs
// through volatile objects, so that the compiler cannot fold the computation
// into its answer and the processor under test really does the work.
#include "cpu_kernels.h"

#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

namespace {

// ---- Integer kernels ----

// The standard check string of CRC-32 and its check value.
const char kCrcCheckString[] = "123456789";
constexpr uint64_t kCrcCheckValue = 0xCBF43926u;
constexpr int kCrcRounds = 64;

volatile unsigned factorial_n = 20;
constexpr uint64_t kFactorial20 = 2432902008176640000ull;
volatile uint64_t factorial_20 = kFactorial20;

// Fermat: a^(p-1) mod p is 1 for a prime p that does not divide a.
volatile uint64_t fermat_prime = 2147483647u;	// 2^31 - 1
volatile uint64_t fermat_base = 3;

// Bitwise CRC-32 (reflected, polynomial 0xEDB88320) of the check string,
// computed kCrcRounds times; a round that disagrees with the first is the
// result, so that an intermittent fault shows.
uint64_t crc32_check()
{
	const volatile char *data = kCrcCheckString;
	uint64_t first = 0;
	for (int round = 0; round < kCrcRounds; round++) {
		uint32_t crc = 0xFFFFFFFFu;
		for (size_t i = 0; i + 1 < sizeof kCrcCheckString; i++) {
			crc ^= (uint8_t)data[i];
			for (int bit = 0; bit < 8; bit++)
				crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
		}
		crc ^= 0xFFFFFFFFu;
		if (round == 0)
			first = crc;
		else if (crc != first)
			return crc;
	}
	return first;
}

// 20! by repeated multiplication.
uint64_t factorial_check()
{
	uint64_t f = 1;
	for (unsigned i = 2; i <= factorial_n; i++)
		f *= i;
	return f;
}

// 20! divided by 20, 19, ..., 2: each division is exact and the end is 1. An
// inexact step gives the value reached so far, which is not 1.
uint64_t division_check()
{
	uint64_t v = factorial_20;
	for (unsigned i = factorial_n; i >= 2; i--) {
		if (v % i != 0)
			return v;
		v /= i;
	}
	return v;
}

// base^(p-1) mod p by square and multiply in 64-bit arithmetic.
uint64_t fermat_check()
{
	uint64_t p = fermat_prime;
	uint64_t result = 1, base = fermat_base % p;
	for (uint64_t e = p - 1; e > 0; e >>= 1) {
		if (e & 1)
			result = result * base % p;
		base = base * base % p;
	}
	return result;
}

// ---- Floating-point kernels ----

// Sum of 1/(k(k+1)) for k = 1..n telescopes to n/(n+1).
volatile int telescope_n = 10000;
constexpr double kTelescopeAnswer = 10000.0 / 10001.0;

// 1 + 2 + ... + n in doubles is exact (every partial sum is an integer below
// 2^53), so the answer n(n+1)/2 must come out to the last bit.
volatile int exact_sum_n = 100000;
constexpr double kExactSumAnswer = 5000050000.0;

volatile double newton_square = 2.0;
constexpr int kNewtonSteps = 8;

// Simpson's rule integrates a cubic exactly: the integral of x^3 over [0, 1].
volatile int simpson_intervals = 1000;

double telescope_check()
{
	double sum = 0.0;
	// Smallest terms first, so that rounding stays far below the tolerance.
	for (int k = telescope_n; k >= 1; k--)
		sum += 1.0 / ((double)k * ((double)k + 1.0));
	return sum;
}

double exact_sum_check()
{
	double sum = 0.0;
	for (int k = 1; k <= exact_sum_n; k++)
		sum += (double)k;
	return sum;
}

// Square root of 2 by Newton's iteration from 1; it settles on the correctly
// rounded root within a few steps.
double newton_check()
{
	double a = newton_square, x = 1.0;
	for (int i = 0; i < kNewtonSteps; i++)
		x = 0.5 * (x + a / x);
	return x;
}

double simpson_check()
{
	int n = simpson_intervals;
	double h = 1.0 / n, sum = 0.0;
	for (int i = 0; i <= n; i++) {
		double x = i * h;
		double weight = (i == 0 || i == n) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
		sum += weight * x * x * x;
	}
	return sum * h / 3.0;
}

struct known_answer {
	const char *name;
	enum cpu_check_kind kind;
	uint64_t (*run_integer)();
	uint64_t integer_answer;
	double (*run_float)();
	double float_answer;
	double tolerance;	// relative; 0 asks for the exact answer
};

const known_answer kChecks[] = {
	{"crc32", CPU_CHECK_INTEGER, crc32_check, kCrcCheckValue, nullptr, 0, 0},
	{"factorial", CPU_CHECK_INTEGER, factorial_check, kFactorial20, nullptr, 0, 0},
	{"division", CPU_CHECK_INTEGER, division_check, 1, nullptr, 0, 0},
	{"fermat", CPU_CHECK_INTEGER, fermat_check, 1, nullptr, 0, 0},
	{"telescoping-sum", CPU_CHECK_FLOAT, nullptr, 0, telescope_check, kTelescopeAnswer, 1e-12},
	{"exact-sum", CPU_CHECK_FLOAT, nullptr, 0, exact_sum_check, kExactSumAnswer, 0},
	{"newton-sqrt2", CPU_CHECK_FLOAT, nullptr, 0, newton_check, 1.4142135623730951, 4e-16},
	{"simpson-cubic", CPU_CHECK_FLOAT, nullptr, 0, simpson_check, 0.25, 1e-12},
};

constexpr size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];

}  // namespace

extern "C" size_t cpu_check_count(void)
{
	return kCheckCount;
}

extern "C" enum cpu_check_kind cpu_kind_of(size_t i)
{
	return kChecks[i].kind;
}

extern "C" void cpu_run_check(size_t i, int wrong_answer, struct cpu_check_result *r)
{
	const known_answer &k = kChecks[i];
	r->name = k.name;
	r->kind = k.kind;
	if (k.kind == CPU_CHECK_INTEGER) {
		uint64_t answer = wrong_answer ? k.integer_answer ^ 1u : k.integer_answer;
		uint64_t got = k.run_integer();
		r->correct = got == answer;
		snprintf(r->found, sizeof r->found, "0x%" PRIx64, got);
		snprintf(r->expected, sizeof r->expected, "0x%" PRIx64, answer);
		return;
	}
	double answer = wrong_answer ? k.float_answer + 1.0 : k.float_answer;
	double got = k.run_float();
	r->correct = fabs(got - answer) <= k.tolerance * fabs(answer);
	snprintf(r->found, sizeof r->found, "%.17g", got);
	snprintf(r->expected, sizeof r->expected, "%.17g", answer);
}
