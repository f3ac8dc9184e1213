// Test start-up: the run state, the message sources, the signals, the standard
// options and the "Started." report, in this order.
#include <locale.h>
#include <nl_types.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "lib_locks.h"
#include "libtest.h"
#include "msg_sources.h"
#include "signal_relay.h"

namespace {

// The display tests: start-up takes the display grab for them.
const char *const kDisplayGrabTests[] = {"xdisptest", "xkbdtest", "xmousetest"};

bool is_display_grab_test(const char *name)
{
	for (const char *test : kDisplayGrabTests)
		if (strcmp(name, test) == 0)
			return true;
	return false;
}

// test_name becomes the last component of the program's path, cut to what the
// name buffer holds.
void set_test_name(const char *program)
{
	const char *slash = strrchr(program, '/');
	const char *name = slash != nullptr ? slash + 1 : program;
	LibLock lock(LOCK_TESTNAME);
	snprintf(test_name_buf, sizeof test_name_buf, "%s", name);
	test_name = test_name_buf;
}

}  // namespace

extern "C" void test_init(int argc, char **argv, int (*process_args)(char *text),
			  void (*test_usage)(void), const char *test_arglist)
{
	lib_locks_init();
	if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
		set_test_name(argv[0]);
		check_path(argc, argv);
	}
	testmsg_init();
	receive_msgque_init();
	setlocale(LC_ALL, "C");

	kiv_catd = catopen(test_name, NL_CAT_LOCALE);
	if (kiv_catd == (nl_catd)-1) {
		set_nlspath();
		kiv_catd = catopen(test_name, NL_CAT_LOCALE);
	}
	lib_catd = catopen("libtest", NL_CAT_LOCALE);

	test_id = get_test_id(test_name, testname_list);
	version_id = get_sccs_version(versionid);

	relay_install(SIGHUP);
	relay_install(SIGINT);
	if (argc > 1)
		process_kiv_args(argc, argv, process_args, test_usage, test_arglist);
	check_testmodes();
	check_coredump();
	if (is_display_grab_test(test_name))
		xgrab_p();
	msg_sources_check_stale();

	int number;
	if (exec_by_kiv) {
		snprintf(msg_buf, sizeof msg_buf, "%s", "\"Started.\"");
		number = 301;
	} else {
		snprintf(msg_buf, sizeof msg_buf, "%s %s", test_name, "\"Started.\"");
		number = 300;
	}
	kiv_message(0, KIV_VERBOSE, "libtest", number, msg_buf);
}
