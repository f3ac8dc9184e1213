// The standard test options, the usage texts and the test-mode check.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib_text.h"
#include "libtest.h"
#include "process_end.h"
#include "std_options.h"

namespace {

constexpr int kExitBadCommandLine = 96;
constexpr size_t kModeTextSize = 200;

// Takes four strings: the program name, then three that together form the -o part and are all
// empty when the test has no arguments of its own.
const char kUsageLine[] = "\nUsage: %s [-scruvdtelnf] [-p n] [-i n] [-w n] %s %s %s\n";
const char kStandardArguments[] =
	"\n"
	"Standard arguments:\n"
	"        -s      OrvKiv mode\n"
	"        -c      enable core file\n"
	"        -r      run on error\n"
	"        -u      list usage\n"
	"        -v      verbose mode\n"
	"        -d      debug mode\n"
	"        -t      test function trace mode\n"
	"\t-e\tstress mode\n"
	"        -l      online mode\n"
	"        -f      offline mode\n"
	"        -n      connectivity mode\n"
	"        -p n    n: number of passes [1]\n"
	"        -i n    n: number of total instances for the test [1]\n"
	"        -w n    n: which instance this test is assigned [0]\n"
	"%s";
const char kOptionLine[] = "        -o      test specific command arguments \n\n";

// Usage texts go out as plain text: a '%' in a name is printed as it is.
void report_console_text(const char *text)
{
	kiv_message(0, KIV_CONSOLE, nullptr, 0, "%s", text);
}

// Adds text at the end of buf and cuts what does not fit. buf must already hold a terminated
// string, and size must be at least 1, since size - 1 would wrap at 0.
void append_text(char *buf, size_t size, const char *text)
{
	size_t len = strlen(buf);
	if (len < size - 1)
		snprintf(buf + len, size - len, "%s", text);
}

// Sets value from the option's text, or says why not: false for an error.
bool take_number(char option, const char *text, int &value)
{
	char why[200];
	if (std_option_number(option, text, instances, value, why, sizeof why))
		return true;
	report_console_text(why);
	return false;
}

// Clears all three modes before setting one, so the last of -l, -f and -n wins: "-l -f" leaves
// online at 0 and offline at -1. chosen refers to one of the three, so it must be set after the
// clearing.
void choose_mode(int &chosen)
{
	online = 0;
	offline = 0;
	connectivity = 0;
	chosen = -1;
}

}  // namespace

extern "C" void display_usage(const char *test_arglist)
{
	const char *format = lib_text(2310, kUsageLine);
	if (test_arglist != nullptr)
		snprintf(msg_buf, sizeof msg_buf, format, test_name, " [-o", test_arglist, "]");
	else
		snprintf(msg_buf, sizeof msg_buf, format, test_name, "", "", "");
	report_console_text(msg_buf);
}

extern "C" void standard_usage(const char *test_arglist)
{
	const char *option_line = test_arglist != nullptr ? lib_text(2321, kOptionLine) : "\n";
	snprintf(msg_buf, sizeof msg_buf, lib_text(2320, kStandardArguments), option_line);
	report_console_text(msg_buf);
}

extern "C" void process_kiv_args(int argc, char **argv, int (*process_args)(char *text),
				 void (*test_usage)(void), const char *test_arglist)
{
	int errors = 0;
	const char *instance_text = nullptr;	// -w, checked against -i at the end
	opterr = 0;
	// 0, not 1: the C library then also forgets where an earlier parse of
	// the program's stopped inside a word ("-Zo"), and reads from argv[1].
	optind = 0;
	int opt;
	while ((opt = getopt_long(argc, argv, kStdOptions, kStdLongOptions, nullptr)) != -1) {
		switch (opt) {
		case 'v': verbose = -1; break;
		case 'r': run_on_error = -1; break;
		case 'c': core_file = -1; break;
		case 'd': debug = -1; break;
		case 's': exec_by_kiv = -1; break;
		case 't': trace = -1; break;
		case 'e':
			stress_mode = -1;
			if (quick_mode) {
				quick_test = 0;
				quick_mode = 0;
			}
			break;
		case 'l': choose_mode(online); break;
		case 'f': choose_mode(offline); break;
		case 'n': choose_mode(connectivity); break;
		case 'p': errors += !take_number('p', optarg, pass_count); break;
		case 'i': errors += !take_number('i', optarg, instances); break;
		case 'w': instance_text = optarg; break;
		case 'o':
			if (optarg[0] == '\0' || process_args == nullptr || process_args(optarg) == 0)
				errors++;
			break;
		case 'u':
			display_usage(test_arglist);
			standard_usage(test_arglist);
			if (test_usage != nullptr)
				test_usage();
			lib_exit(0);
		default: errors++; break;
		}
	}
	if (instance_text != nullptr)
		errors += !take_number('w', instance_text, which_instance);
	if (optind < argc)
		errors++;
	if (errors == 0)
		return;
	display_usage(test_arglist);
	const char *reason = lib_text(8300, "\"Invalid command argument.\"");
	// Under the suite the reports go to the agent; whoever typed the command
	// line sees the usage and the reason on standard error too.
	if (exec_by_kiv) {
		fputs(msg_buf, stderr);
		fprintf(stderr, "%s: %s\n", test_name, reason);
		fflush(stderr);
	}
	kiv_message(kExitBadCommandLine, KIV_FATAL, nullptr, 0, reason);
}

// In test_modes bit 1 stands for connectivity, 2 for online and 4 for offline. With test_modes 5
// and online at -1, the text lists offline and connectivity and the run ends with status 96. As
// online starts at -1, a test without bit 2 is refused unless online was cleared, as -f and -n do.
extern "C" void check_testmodes(void)
{
	char text[kModeTextSize];
	snprintf(text, sizeof text, lib_text(8320, "\"%s current test modes supported:"), test_name);
	if (test_modes & 2)
		append_text(text, sizeof text, lib_text(8321, " online(-l)"));
	if (test_modes & 4)
		append_text(text, sizeof text, lib_text(8322, " offline(-f)"));
	if (test_modes & 1)
		append_text(text, sizeof text, lib_text(8323, " connectivity(-n)"));
	append_text(text, sizeof text, "\"");

	bool unsupported = (connectivity && !(test_modes & 1)) || (online && !(test_modes & 2)) ||
			   (offline && !(test_modes & 4));
	if (unsupported)
		kiv_message(kExitBadCommandLine, KIV_FATAL, nullptr, 0, "%s", text);
}
