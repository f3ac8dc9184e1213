/*
 * Answers --help, and tests the launcher's words against the library's option tables before the
 * library parses them itself. The check runs getopt_long over a private array of word pointers and
 * stops at the first fault, leaving one line of reason in the caller's buffer. That line is what
 * the refusal prints before it ends the process. Since getopt keeps its position in globals, the
 * check resets them both before and after its own scan.
 */
#include "command_line.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libtest.h"
#include "std_options.h"

namespace {

const char kUsage[] =
	"Usage: tolvar -o OPTION_FILE [YEAR]\n"
	"Starts one test run of the suite and ends at once; the run goes on in the agent.\n"
	"\n"
	"  -o NAME.tvopt   option-file mode: the test kernel loads the option file (a name in\n"
	"                  the suite's options folder, or a path), resets and starts the run\n"
	"  -o RUN.tvXNAME  script mode (the name holds \".tv\" but not \".tvopt\"): the suite\n"
	"                  script NAME runs through scriptrun; run.tv_cpumem runs cpumem\n"
	"  YEAR            the current year, checked when given: tolvar -o cpu.tvopt 2026\n"
	"  --help          this text (-u: the standard options, through the library)\n"
	"\n"
	"The standard test options (-scruvdtelnf, -p n, -i n, -w n) go into the same two words\n"
	"as -o and its name, as in -vo cpu.tvopt or -vp2 -ocpu.tvopt: tolvar takes two words\n"
	"and the year.\n"
	"Exit status: 0 the run was started; 1 a failure before the agent session (arguments,\n"
	"year, working folder, super-user, an option-file name over 79 characters); 96 a bad\n"
	"command line; 255 a failure after it (agent not started, kernel not idle, load or\n"
	"start refused), with the reason on standard error.\n"
	"Follow the run with: kivcmd wait; kivcmd results\n";

[[noreturn]] void print_usage_and_exit()
{
	fputs(kUsage, stdout);
	// _exit flushes no stdio buffers, so the flush is explicit, and a failed one turns the status
	// into 1.
	_exit(fflush(stdout) == 0 ? 0 : 1);
}

}  // namespace

void tolvar_help_if_asked(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		print_usage_and_exit();
}

bool tolvar_command_line_bad(int argc, char **argv, char *reason, size_t size)
{
	// A copy: getopt may not move the caller's words.
	char *words[4] = {nullptr, nullptr, nullptr, nullptr};
	// At most the program name and two words are copied, so words[n] stays null, as getopt expects
	// of argv.
	int n = argc < 3 ? argc : 3;
	for (int i = 0; i < n; i++)
		words[i] = argv[i];
	opterr = 0;
	// In glibc, 0 rather than 1 also drops a position left inside a grouped word such as -vo.
	optind = 0;
	int opt;
	bool bad = false;
	// The numbers in the library's ranges, refused with its text (without
	// its line end); -w's goes up to -i's count, so it is read last.
	int number, instance_count = instances;
	const char *instance_text = nullptr;
	char why[200] = "";
	while (!bad && (opt = getopt_long(n, words, kStdOptions, kStdLongOptions, nullptr)) != -1) {
		if (opt == 'p' || opt == 'i') {
			bad = !std_option_number((char)opt, optarg, instance_count, number, why, sizeof why);
			if (opt == 'i' && !bad)
				instance_count = number;
		} else if (opt == 'w') {
			instance_text = optarg;
		} else if (opt == 'o' && optarg[0] == '\0') {
			snprintf(why, sizeof why, "-o needs a non-empty option file name");
			bad = true;
		} else if (opt == '?') {
			// optopt is 0 for an unknown long option; getopt has already stepped past that word,
			// hence optind - 1.
			char seen[3] = {'-', optopt != 0 ? (char)optopt : '?', '\0'};
			if (optopt != 0 && strchr("piwo", optopt) != nullptr)
				snprintf(why, sizeof why, "option %s needs a value", seen);
			else
				snprintf(why, sizeof why, "unknown option %s", optopt != 0 ? seen : words[optind - 1]);
			bad = true;
		}
	}
	// With "-w6 -i8", 6 is checked against 8, not against the default count.
	if (!bad && instance_text != nullptr)
		bad = !std_option_number('w', instance_text, instance_count, number, why, sizeof why);
	// For "-v foo" the scan ends with optind 2 and n 3, so foo is named.
	if (!bad && optind < n) {
		snprintf(why, sizeof why, "%s is not an option", words[optind]);
		bad = true;
	}
	// The library starts its own parse from the first word again.
	optind = 0;
	if (bad) {
		// reason is written only on refusal; otherwise the caller's buffer stays as it was.
		why[strcspn(why, "\n")] = '\0';
		snprintf(reason, size, "%s", why);
	}
	return bad;
}

void tolvar_refuse_command_line(const char *reason)
{
	fprintf(stderr, "tolvar: Invalid command argument: %s\n"
			"Usage: tolvar -o OPTION_FILE [YEAR]   (tolvar --help for more)\n", reason);
	fflush(stderr);
	_exit(TOLVAR_EXIT_BAD_COMMAND_LINE);
}
