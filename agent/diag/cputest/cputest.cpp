// cputest: the processor test. For each online processor of the library's
// processor mask (or the one that -o cpu=N names) it binds itself to that
// processor, runs the known-answer integer and floating-point kernels there,
// and reports one INFO per processor and pass, or an ERROR with probable
// causes and recommended actions for every wrong answer.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include "cpu_kernels.h"
#include "diag_common.h"
#include "libtest.h"

namespace {

// The library's processor mask covers processors 0 to 255.
constexpr int kMaskProcessors = 256;
constexpr int kPassesMax = 100000;
constexpr int kExitBadArgument = 96;
constexpr char kArgList[] = "item[,item...]";

// What -o asked for; 0 / -1 when it did not.
int opt_passes = 0;
int opt_cpu = -1;
char opt_cpu_item[DIAG_ITEM_MAX + 1];	// the item that named it
int opt_inject_answer = 0;

// The processors to test, in increasing order.
int tested[kMaskProcessors];
int tested_count = 0;

int wrong_answers = 0;

enum diag_item_result cpu_item(const char *key, const char *value, const char *item)
{
	unsigned long long n;
	if (strcmp(key, "passes") == 0) {
		if (diag_parse_number(value, kPassesMax, &n) != 0 || n < 1) {
			kiv_message(0, KIV_ERROR, nullptr, 6011, item, kPassesMax);
			return DIAG_ITEM_REFUSED;
		}
		opt_passes = (int)n;
		return DIAG_ITEM_ACCEPTED;
	}
	if (strcmp(key, "cpu") == 0) {
		if (diag_parse_number(value, kMaskProcessors - 1, &n) != 0) {
			kiv_message(0, KIV_ERROR, nullptr, 6012, item, kMaskProcessors - 1);
			return DIAG_ITEM_REFUSED;
		}
		opt_cpu = (int)n;
		snprintf(opt_cpu_item, sizeof opt_cpu_item, "%s", item);
		return DIAG_ITEM_ACCEPTED;
	}
	if (strcmp(key, "inject") == 0) {
		if (value == nullptr || strcmp(value, "answer") != 0) {
			kiv_message(0, KIV_ERROR, nullptr, 6013, item);
			return DIAG_ITEM_REFUSED;
		}
		opt_inject_answer = 1;
		return DIAG_ITEM_ACCEPTED;
	}
	return DIAG_ITEM_UNKNOWN;
}

// Processor id's digit of the mask text: it stands id places from the right.
bool mask_has(const char *mask, int id)
{
	size_t len = strlen(mask);
	return (size_t)id < len && mask[len - 1 - (size_t)id] == '1';
}

// Fills the list of processors to test. False when there is none to test;
// the reason has been reported.
bool choose_processors(const char *mask, const cpu_set_t *allowed)
{
	if (mask[0] == '\0') {
		kiv_message(0, KIV_FATAL, nullptr, 8001);
		return false;
	}
	if (opt_cpu >= 0) {
		// A processor that cannot be tested is a bad argument, not a
		// fault of the hardware.
		if (!mask_has(mask, opt_cpu)) {
			kiv_message(kExitBadArgument, KIV_ERROR, nullptr, 6002, opt_cpu_item, opt_cpu, mask);
			return false;
		}
		if (!CPU_ISSET(opt_cpu, allowed)) {
			kiv_message(kExitBadArgument, KIV_ERROR, nullptr, 6003, opt_cpu_item, opt_cpu);
			return false;
		}
		tested[tested_count++] = opt_cpu;
		return true;
	}
	for (int id = 0; id < kMaskProcessors; id++) {
		if (!mask_has(mask, id))
			continue;
		// A processor set narrower than the host (a container, taskset)
		// is the operator's choice, not a fault of the processor.
		if (!CPU_ISSET(id, allowed)) {
			kiv_message(0, KIV_WARNING, nullptr, 4001, id);
			continue;
		}
		tested[tested_count++] = id;
	}
	if (tested_count == 0) {
		kiv_message(0, KIV_FATAL, nullptr, 8001);
		return false;
	}
	return true;
}

void report_wrong_answer(int cpu, const struct cpu_check_result *r)
{
	char retry[96], replace[96];
	snprintf(retry, sizeof retry, "run cputest -o cpu=%d again to confirm the fault", cpu);
	snprintf(replace, sizeof replace, "replace processor %d or the board that holds it", cpu);
	const char *causes = err_causes(r->kind == CPU_CHECK_INTEGER ? "fault in the processor's integer unit"
								     : "fault in the processor's floating-point unit",
					"fault in the processor's registers or caches",
					"overheating, or an unstable clock or supply voltage of the processor",
					(char *)nullptr);
	const char *cause_action = err_actions(causes, retry,
					       "check the processor's cooling and the system event log",
					       replace, (char *)nullptr);
	send_message(0, KIV_ERROR, cause_action,
		     diag_text(6001, "Processor %d: the %s check gave %s, expected %s."), cpu, r->name,
		     r->found, r->expected);
}

// Binds the test to cpu, checks that it runs there, and runs every kernel.
void test_processor(int cpu, int pass, int passes)
{
	diag_enter("test_processor");

	trace_before("bind");
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	if (sched_setaffinity(0, sizeof one, &one) != 0) {
		kiv_message(0, KIV_ERROR, nullptr, 6004, cpu, strerror(errno));
		diag_leave();
		return;
	}
	int running_on = sched_getcpu();
	if (running_on != cpu)
		kiv_message(0, KIV_ERROR, nullptr, 6005, cpu, running_on);
	trace_after("bind");

	int total[2] = {0, 0}, correct[2] = {0, 0};
	trace_before("known-answer kernels");
	for (size_t i = 0; i < cpu_check_count(); i++) {
		struct cpu_check_result r;
		// The injected fault spoils the first answer only: one ERROR per
		// processor and pass is enough to show it.
		cpu_run_check(i, opt_inject_answer && i == 0, &r);
		total[r.kind]++;
		if (r.correct) {
			correct[r.kind]++;
		} else {
			wrong_answers++;
			report_wrong_answer(cpu, &r);
		}
	}
	trace_after("known-answer kernels");

	kiv_message(0, KIV_INFO, nullptr, 2001, cpu, pass, passes, correct[CPU_CHECK_INTEGER],
		    total[CPU_CHECK_INTEGER], correct[CPU_CHECK_FLOAT], total[CPU_CHECK_FLOAT]);
	diag_leave();
}

}  // namespace

int main(int argc, char **argv)
{
	diag_set_device("cpu");
	// Connectivity mode has nothing to offer for a processor.
	test_modes = 2 | 4;
	test_init(argc, argv, process_args, test_usage, kArgList);

	int passes = opt_passes > 0 ? opt_passes : pass_count;
	if (passes < 1)
		kiv_message(kExitBadArgument, KIV_FATAL, nullptr, 8002, passes);

	diag_enter("cputest");
	trace_before("processor mask");
	char mask[kMaskProcessors + 1];
	snprintf(mask, sizeof mask, "%s", get_processors_mask());
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
		kiv_message(0, KIV_ERROR, nullptr, 6006, strerror(errno));
		test_end();
	}
	trace_after("processor mask");
	if (!choose_processors(mask, &allowed))
		test_end();

	kiv_message(0, KIV_INFO, nullptr, 2000, tested_count, mask, passes);
	for (int pass = 1; pass <= passes; pass++)
		for (int i = 0; i < tested_count; i++)
			test_processor(tested[i], pass, passes);

	// The last reports should not name the last processor tested.
	trace_before("restore processor set");
	if (sched_setaffinity(0, sizeof allowed, &allowed) != 0)
		kiv_message(0, KIV_ERROR, nullptr, 6007, strerror(errno));
	trace_after("restore processor set");

	kiv_message(0, KIV_INFO, nullptr, 2002, tested_count, passes, wrong_answers);
	diag_leave();
	test_end();
}

// ---- The library's hooks ----

// Nothing to undo: the processor binding ends with the process.
extern "C" void clean_up(void) {}

extern "C" int process_args(char *text)
{
	return diag_parse_items(text, cpu_item);
}

extern "C" void test_usage(void)
{
	diag_show_usage();
}

extern "C" void msg_callback(long type, char *text)
{
	(void)type;
	diag_show_message(text);
}
