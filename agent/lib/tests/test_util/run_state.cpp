// The library's process-wide run state with its defaults (described in libtest.h).
#include "device_name.h"
#include "libtest.h"

int verbose = 0;
int debug = 0;
int trace = 0;
int run_on_error = 0;
int exec_by_kiv = 0;
int core_file = 0;
int stress_mode = 0;
int quick_mode = 0;
int quick_test = 0;
int online = -1;
int offline = 0;
int connectivity = 0;
int test_modes = 7;

int test_error = 0;
int retry_count = 3;
int pass_count = 1;
int instances = 1;
int which_instance = 0;
int trace_level = 0;
int test_id = 999;
int version_id = 99;
int subtest_id = 999;
int kmsgsiz = 1104;
int msgsave_count = 0;

char test_name_buf[KIV_NAME_SIZE] = "unknown_test";
char *test_name = test_name_buf;
char device_name_buf[KIV_NAME_SIZE] = KIV_DEFAULT_DEVICE_NAME;
char *device_name = device_name_buf;
char func_name_buf[KIV_NAME_SIZE] = "unknown_function";
char *func_name = func_name_buf;
char versionid_buf[KIV_NAME_SIZE] = "unknown_version";
char *versionid = versionid_buf;
const char *err_causes_msg = " ->Probable Cause(s):";
const char *err_actions_msg = " =>Recommended Action(s):";
const char *msg_locale = "../../locale/%L/LC_MESSAGES/%N.cat";

int xgrab_lock = 0;
int xgrab_call = 0;
int kivui_is_local = 0;

nl_catd kiv_catd = (nl_catd)-1;
nl_catd lib_catd = (nl_catd)-1;
int console_sem = -1;
char msg_buf[KIV_MSG_BUF_SIZE];

// The suite's test programs; a name's position is its test id.
static char cputest_name[] = "cputest";
static char memtest_name[] = "memtest";
char *testname_list[KIV_TESTNAME_LIST_SIZE + 1] = {cputest_name, memtest_name, nullptr};

// Statically initialised as well, so that a report made before test_init (or
// after test_end destroyed them, on the way out) still finds usable locks.
pthread_mutex_t mutex_testname = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_cleanup = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_testerr = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_ipcsend = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_errcauses = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_actions = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_xgrab = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_msgsave_count = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_system = PTHREAD_MUTEX_INITIALIZER;
