// A test program's life on the library: the "Started." report, the end
// outcomes and statuses, held reports at the end, and real signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>
#include <ostream>

#include "library_fixture.h"
#include "report_queue.h"
#include "test_program_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Every parameterized suite below combines this fixture with its own case type, so they all start
// programs with the same inherited argv and options.
class Lifecycle : public TestProgramFixture {
protected:
	void SetUp() override { suite.add_catalogue("mytest", "$set 1\n1 my text\n"); }

	// Returns only with the finished program's result. The Signals tests use ts::BackgroundProcess
	// instead, because they must act while the program is still running.
	ts::ProcessResult run(const std::vector<std::string> &args, const std::string &mode,
			      std::vector<std::string> env = {})
	{
		return ts::run_program(argv(args), options(mode, std::move(env)));
	}
};

struct EndCase {
	const char *name;
	std::vector<std::string> args;
	const char *mode;
	std::vector<std::string> env;
	int status;
	std::string end_text;	// the outcome text, before its value list
	// Compared only for cases whose args hold "-s". The stand-alone branch of the test returns
	// before the number is looked at.
	int number;		// under the suite
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const EndCase &c, std::ostream *os)
{
	*os << c.name;
}

class EndOutcome : public Lifecycle, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOutcome, TextNumberAndStatus)
{
	const EndCase &c = GetParam();
	bool suite_run = std::find(c.args.begin(), c.args.end(), "-s") != c.args.end();
	// Stays null for a stand-alone run, whose reports are read from standard error. A suite run
	// needs the queue in place before the program starts and alive until it is drained.
	std::unique_ptr<ts::OwnedQueue> reports;
	if (suite_run)
		reports = std::make_unique<ts::OwnedQueue>(keyfile.path(), 'A');
	ts::ProcessResult r = run(c.args, c.mode, c.env);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.exit_code, c.status);
	// The catalogue's text is "%s", and a VERBOSE report carries a value list.
	std::string text = c.end_text + "||" + c.end_text + "\n";
	if (!suite_run) {
		std::vector<std::string> lines = lt::lines_of(r.err);
		ASSERT_FALSE(lines.empty());
		// Only the last line is compared, since "-v" also brings the "Started." report ahead of
		// the outcome. The newline in text is part of the comparison.
		EXPECT_EQ(lines.back(), text);
		return;
	}
	std::vector<ts::QueueMessage> records = reports->drain();
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records.back().type, 7);
	// For SuiteSuccess this gives "Diagnostic.mytest.libtest.315 <TS> mytest unknown_device
	// VERBOSE: Stopped successfully.||Stopped successfully." and a newline. The time stamp differs
	// from run to run, so it is masked before comparing.
	EXPECT_EQ(lt::mask_stamps(records.back().text), "Diagnostic.mytest.libtest." + std::to_string(c.number) +
								 " <TS> mytest unknown_device VERBOSE: " + text);
}

// Text and status are set apart in each row because one does not follow from the other: with
// LIFECYCLE_RETRY=0 the run ends with the "too many errors" text and still with status 0. "-r"
// changes the outcome only when there were errors. The punctuation differs between stand-alone and
// suite texts ("Stopped with errors" against "Stopped with errors."), so the literals must not be
// made uniform.
INSTANTIATE_TEST_SUITE_P(
	Table, EndOutcome,
	::testing::Values(
		EndCase{"Success", {"-v"}, "errors:0", {}, 0, "mytest Stopped successfully.", 314},
		EndCase{"OneError", {"-v"}, "errors:1", {}, 93, "mytest Stopped with errors", 312},
		EndCase{"TooManyErrors", {"-v"}, "errors:3", {}, 93, "mytest Stopped with too many errors", 310},
		EndCase{"RunOnErrorWithAnError", {"-v", "-r"}, "errors:1", {}, 93,
			"mytest Stopped with errors(run_on_error exit)", 316},
		EndCase{"RunOnErrorWithoutErrors", {"-v", "-r"}, "errors:0", {}, 0, "mytest Stopped successfully.", 314},
		EndCase{"NoErrorLimitIsTooManyWithStatus0", {"-v"}, "errors:0", {"LIFECYCLE_RETRY=0"}, 0,
			"mytest Stopped with too many errors", 310},
		EndCase{"SuiteSuccess", {"-v", "-s"}, "errors:0", {}, 0, "Stopped successfully.", 315},
		EndCase{"SuiteOneError", {"-v", "-s"}, "errors:1", {}, 93, "Stopped with errors.", 313},
		EndCase{"SuiteTooManyErrors", {"-v", "-s"}, "errors:3", {}, 93, "Stopped with too many errors!", 311},
		EndCase{"SuiteRunOnError", {"-v", "-s", "-r"}, "errors:2", {}, 93,
			"Stopped with errors.(run_on_error exit)", 316}),
	[](const ::testing::TestParamInfo<EndCase> &p) { return std::string(p.param.name); });

TEST_F(Lifecycle, StartedReportIsVerboseAndCarriesTheNameOnlyStandAlone)
{
	// Without "-v" neither the start nor the end outcome may leave anything on standard error.
	ts::ProcessResult quiet = run({}, "errors:0");
	EXPECT_EQ(quiet.err, "");
	ts::ProcessResult alone = run({"-v"}, "errors:0");
	EXPECT_EQ(lt::lines_of(alone.err).front(), "mytest \"Started.\"||mytest \"Started.\"\n");

	ts::OwnedQueue reports(keyfile.path(), 'A');
	run({"-v", "-s"}, "errors:0");
	std::vector<ts::QueueMessage> records = reports.drain();
	// The two records are the start report and the end outcome. The assertion also guards the
	// index into records below.
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(lt::mask_stamps(records[0].text),
		  "Diagnostic.mytest.libtest.301 <TS> mytest unknown_device VERBOSE: \"Started.\"||\"Started.\"\n");
}

TEST_F(Lifecycle, HeldReportsAreReleasedNewestFirstAtTheEnd)
{
	ts::ProcessResult r = run({}, "hold");
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 0);
	std::vector<std::string> lines = lt::lines_of(lt::mask_stamps(r.err));
	ASSERT_EQ(lines.size(), 2u) << r.err;
	// B comes out before A, which is the newest-first order. Without "-v" there are no start or
	// end lines, so these two are the whole output.
	EXPECT_EQ(lines[0], "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: held B\n");
	EXPECT_EQ(lines[1], "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: held A\n");
}

struct SignalCase {
	const char *name;
	std::vector<std::string> args;
	int sig;
	int status;
	std::string err;	// "" for none
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const SignalCase &c, std::ostream *os)
{
	*os << c.name;
}

class Signals : public Lifecycle, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, SentToARunningTest)
{
	const SignalCase &c = GetParam();
	ts::BackgroundProcess test(argv(c.args), options("wait"));
	// The signal goes out only after the program has written "ready", so that it reaches a test
	// that is already waiting and not one still starting up.
	ASSERT_TRUE(ts::wait_until([&] { return test.output_so_far() == "ready\n"; }));
	if (c.sig == SIGUSR2) {
		// Nothing for this test on the queue: the test goes on.
		kill(test.pid(), SIGUSR2);
		// Once the signal is no longer pending the process has taken it, so finding the program
		// still running afterwards shows that it survived. Checking at once could pass before
		// delivery.
		ASSERT_TRUE(ts::wait_until([&] { return !ts::signal_pending(test.pid(), SIGUSR2); }));
		ASSERT_TRUE(test.running());
		// SIGUSR2 does not end the program, so an interrupt does. That is why the SIGUSR2 case
		// expects 98, the same status as SIGINT.
		kill(test.pid(), SIGINT);
	} else {
		kill(test.pid(), c.sig);
	}
	ts::ProcessResult r = test.wait(10s);
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal << " timed out " << r.timed_out;
	EXPECT_EQ(r.exit_code, c.status);
	// The whole output is compared, so clean_up must have run exactly once, after faults as well
	// as after interrupts.
	EXPECT_EQ(r.out, "ready\nhook clean_up\n");
	EXPECT_EQ(lt::mask_stamps(r.err), c.err);
}

const std::string kFatal = "Diagnostic.mytest.0 <TS> mytest unknown_device FATAL: ";

// For the three plain faults the status is 100 plus the signal number shown in brackets: 11 gives
// 111, 7 gives 107 and 4 gives 104. With "-r" the same SIGSEGV ends with 93, the status of a run
// with errors, though the FATAL report is unchanged.
INSTANTIATE_TEST_SUITE_P(
	Table, Signals,
	::testing::Values(SignalCase{"InterruptEndsWith98WithoutAFinalReport", {"-v"}, SIGINT, 98,
				     "mytest \"Started.\"||mytest \"Started.\"\n"},
			  SignalCase{"HangUpEndsWith98", {}, SIGHUP, 98, ""},
			  SignalCase{"SegmentationViolation", {}, SIGSEGV, 111, kFatal + "\"segmentation violation(11)\"\n"},
			  SignalCase{"BusError", {}, SIGBUS, 107, kFatal + "\"bus error(7)\"\n"},
			  SignalCase{"IllegalInstruction", {}, SIGILL, 104, kFatal + "\"illegal instruction(4)\"\n"},
			  SignalCase{"FaultUnderRunOnErrorEndsThroughTestEnd", {"-r"}, SIGSEGV, 93,
				     kFatal + "\"segmentation violation(11)\"\n"},
			  SignalCase{"UserSignalWithNothingQueuedIsHarmless", {}, SIGUSR2, 98, ""}),
	[](const ::testing::TestParamInfo<SignalCase> &p) { return std::string(p.param.name); });

// Interrupts raised by the program itself just before its end or a report:
// the run ends through finish_sig (clean_up, status 98) every time, and the
// later report never goes out.
struct InterruptCase {
	// Also serves as the test's name through the name generator, so each mode must be unique and
	// hold only letters, digits and underscores.
	const char *mode;
	std::vector<std::string> env;
	std::string err;
};

void PrintTo(const InterruptCase &c, std::ostream *os)
{
	*os << c.mode;
}

class Interrupts : public Lifecycle, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupts, JustBeforeTheEndOrAReportAreNeverLost)
{
	const InterruptCase &c = GetParam();
	constexpr int kRounds = 1000;
	int lost = 0;
	// The outcome depends on timing, so one good round proves little. ADD_FAILURE does not leave
	// the test, and the loop stops after three lost rounds to keep a broken run short.
	for (int round = 0; round < kRounds && lost < 3; round++) {
		ts::ProgramOptions o = options(c.mode, c.env);
		// Bounds each round, so that a program that hangs counts as lost instead of holding up the
		// whole test.
		o.timeout = 10s;
		ts::ProcessResult r = ts::run_program(argv({}), o);
		if (!r.exited || r.exit_code != 98 || r.out != "hook clean_up\n" || lt::mask_stamps(r.err) != c.err) {
			lost++;
			ADD_FAILURE() << "round " << round << ": exited " << r.exited << " status " << r.exit_code
				      << " signal " << r.term_signal << " timed out " << r.timed_out << "\nout: " << r.out
				      << "err: " << r.err;
		}
	}
	EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(
	Rounds, Interrupts,
	::testing::Values(
		InterruptCase{"interrupt_then_end", {}, ""}, InterruptCase{"raise_then_report", {}, ""},
		InterruptCase{"thread_interrupts_then_reports", {}, ""},
		// clean_up reports while the interrupted thread holds the delivery lock.
		InterruptCase{"interrupt_in_delivery", {"HOOK_CLEAN_UP_REPORTS=1"},
			      "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: report of clean_up\n"}),
	[](const ::testing::TestParamInfo<InterruptCase> &p) { return std::string(p.param.mode); });

TEST_F(Lifecycle, RealFaultIsReportedEvenInsideTheDeliveryLock)
{
	for (const char *mode : {"segv", "segv_in_delivery"}) {
		ts::ProcessResult r = ts::run_program(argv({}), [&] {
			ts::ProgramOptions o = options(mode);
			o.timeout = 10s;
			return o;
		}());
		// A fault handler that waited for the delivery lock held by its own thread would never
		// finish. The ten-second limit turns such a hang into a failure here, with timed_out in
		// the message.
		ASSERT_TRUE(r.exited) << mode << " timed out " << r.timed_out;
		EXPECT_EQ(r.exit_code, 111) << mode;
		EXPECT_EQ(lt::mask_stamps(r.err), kFatal + "\"segmentation violation(11)\"\n") << mode;
	}
}

// A program that sets device_name to NULL: its reports, the fault report too,
// name the library's default device.
struct NullDeviceCase {
	const char *mode;
	std::vector<std::string> args;
	int status;
	std::string err;
};

void PrintTo(const NullDeviceCase &c, std::ostream *os)
{
	*os << c.mode;
}

class NullDevice : public Lifecycle, public ::testing::WithParamInterface<NullDeviceCase> {};

TEST_P(NullDevice, IsTheDefaultDevice)
{
	const NullDeviceCase &c = GetParam();
	ts::ProcessResult r = run(c.args, c.mode, {"LIFECYCLE_NULL_DEVICE=1"});
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal << " timed out " << r.timed_out << "\n" << r.err;
	EXPECT_EQ(r.exit_code, c.status);
	EXPECT_EQ(lt::mask_stamps(r.err), c.err);
}

// "-t" adds the trace line after the report, so the first row checks the device name in both forms
// of output. The second checks it in the fault report.
INSTANTIATE_TEST_SUITE_P(
	Table, NullDevice,
	::testing::Values(NullDeviceCase{"report", {"-t"}, 0,
					 "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: a report\n"
					 "@mytest unknown_device: a trace\n"},
			  NullDeviceCase{"segv", {}, 111, kFatal + "\"segmentation violation(11)\"\n"}),
	[](const ::testing::TestParamInfo<NullDeviceCase> &p) { return std::string(p.param.mode); });

TEST_F(Lifecycle, CoreFileOptionLeavesFaultsTheirDefaultAction)
{
	// Under a sanitizer its own handler would stand for the default action;
	// the settings are ignored by other builds.
	ts::ProcessResult r = run({"-c"}, "segv", {"ASAN_OPTIONS=handle_segv=0", "TSAN_OPTIONS=handle_segv=0"});
	// The process must be killed by the signal itself and print no FATAL report, whereas the same
	// mode without "-c" reports the fault and exits with 111.
	EXPECT_FALSE(r.exited);
	EXPECT_EQ(r.term_signal, SIGSEGV);
	EXPECT_EQ(r.err, "");
}

}  // namespace
