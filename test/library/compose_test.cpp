// Report composition: the filled text, the value list, the send decision, the
// error count and the ending rules of kiv_message and send_message.
#include <gtest/gtest.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <ostream>

#include "libtest.h"
#include "library_fixture.h"
#include "report_queue.h"
#include "test_support.h"

namespace {

// The text of a stand-alone report line: what follows "TYPE: ".
std::string text_of(const std::string &line, const char *type_name)
{
	// The leading space and the trailing ": " tie the match to the type word of a report head, and
	// the first match wins, so a later " INFO: " inside the text itself stays part of the result.
	std::string marker = std::string(" ") + type_name + ": ";
	size_t at = line.find(marker);
	// With no such line the caller gets a description instead of an empty string, so the failing
	// comparison prints what the child really wrote.
	if (at == std::string::npos)
		return "<no " + std::string(type_name) + " line in: " + line + ">";
	std::string text = line.substr(at + marker.size());
	// One line end at most is removed. Blanks and further newlines stay, because the comparisons
	// are exact.
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

// One row of the value list table: the text of number 1, the call that reports it, and the filled
// text expected, followed by "||" and the comma-separated values when there are any.
struct ValueListCase {
	const char *name;
	const char *message;	// the catalogue text of number 1
	// Runs in the child after the message text is loaded. It has to report number 1 with arguments
	// that fit `message`, under the type named in `type_name`.
	std::function<void()> report;
	const char *type_name;
	const char *expected;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const ValueListCase &c, std::ostream *os)
{
	*os << c.name;
}

class ValueList : public ::testing::TestWithParam<ValueListCase> {};

TEST_P(ValueList, FollowsTheFilledText)
{
	const ValueListCase &c = GetParam();
	ts::ProcessResult r = ts::run_in_child([&] {
		// Builds a message file of one line, so a case's text must not contain a newline of its
		// own.
		lt::read_msg_text(std::string("1 ") + c.message + "\n");
		c.report();
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(text_of(r.err, c.type_name), c.expected);
}

// The list shows values, not the way the text formats them: "%.2f" of 3.14159 fills in 3.14 but
// lists 3.141590. Length modifiers do count: 300 through %hhd is 300 - 256 = 44 in both places. In
// "%2$s at %1$*3$d" with 42, "disk" and 4, the 4 is a width, so it pads 42 to "  42" and is not
// listed, and the list keeps argument order: 42,disk. A zero for %c ends the text at that point,
// which is why the "y" is lost.
INSTANTIATE_TEST_SUITE_P(
	Cases, ValueList,
	::testing::Values(
		ValueListCase{"StringAndInt", "Disk %s failed at block %d",
			      [] { kiv_message(0, KIV_ERROR, nullptr, 1, "c0t0d0", 42); }, "ERROR",
			      "Disk c0t0d0 failed at block 42||c0t0d0,42"},
		ValueListCase{"NoConversionsNoBars", "plain text", [] { kiv_message(0, KIV_INFO, nullptr, 1); },
			      "INFO", "plain text"},
		ValueListCase{"PrecisionNotApplied", "%.2f", [] { kiv_message(0, KIV_INFO, nullptr, 1, 3.14159); },
			      "INFO", "3.14||3.141590"},
		ValueListCase{"HexInLowerCase", "%X", [] { kiv_message(0, KIV_WARNING, nullptr, 1, 255); },
			      "WARNING", "FF||ff"},
		ValueListCase{"ExponentInFixedNotation", "%e", [] { kiv_message(0, KIV_INFO, nullptr, 1, 1.5); },
			      "INFO", "1.500000e+00||1.500000"},
		ValueListCase{"WidthNotApplied", "[%5d|%-3s]",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, 7, "ab"); }, "INFO", "[    7|ab ]||7,ab"},
		ValueListCase{"OctalUnsignedAndI", "%o %u %i",
			      [] { kiv_message(0, KIV_FATAL, nullptr, 1, 8, 4000000000u, -3); }, "FATAL",
			      "10 4000000000 -3||10,4000000000,-3"},
		ValueListCase{"ZeroCharacterAddsNoPiece", "x%cy", [] { kiv_message(0, KIV_INFO, nullptr, 1, 0); },
			      "INFO", "x"},
		ValueListCase{"NullStringAddsNoPiece", "[%s]",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, (char *)nullptr); }, "INFO", "[(null)]"},
		ValueListCase{"NeverTakesMoreThanPrintfTook", "%s is 100%% done",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, "job"); }, "INFO", "job is 100% done||job"},
		ValueListCase{"ConvertsArgumentsOfAnotherKind", "%ld sec",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, 5L); }, "INFO", "5 sec||5"},
		ValueListCase{"BinaryIsAnIntAndShiftsNothing", "mask %b%s",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, 5, "cpu0"); }, "INFO", "mask 101cpu0||5,cpu0"},
		ValueListCase{"LengthKeptGeneralFloatAndPointer", "%lu %hhd %G %p",
			      [] { kiv_message(0, KIV_INFO, nullptr, 1, 5000000000UL, 300, 0.25, (void *)0x10); },
			      "INFO", "5000000000 44 0.25 0x10||5000000000,44,0.250000,0x10"},
		ValueListCase{"ReorderedTranslationGivesArgumentOrder", "%2$s at %1$*3$d",
			      [] { kiv_message(0, KIV_ERROR, nullptr, 1, 42, "disk", 4); }, "ERROR",
			      "disk at   42||42,disk"},
		ValueListCase{"ErrnoTextAddsNoPiece", "%m %d",
			      [] { errno = ENOENT; kiv_message(0, KIV_INFO, nullptr, 1, 3); }, "INFO",
			      "No such file or directory 3||3"},
		ValueListCase{"DirectFormatHasNone", "unused",
			      [] { kiv_message(0, KIV_INFO, nullptr, 0, "%d items", 5); }, "INFO", "5 items"}),
	[](const ::testing::TestParamInfo<ValueListCase> &p) { return std::string(p.param.name); });

// These two types carry no head with name and stamp, so the output is compared as it stands,
// without masking. The missing newline after the second report is part of what is checked.
TEST(ValueListShortForms, VerboseStandAloneIsTextAndNewlineLogfileIsTextOnly)
{
	ts::ProcessResult r = ts::run_in_child([] {
		lt::read_msg_text("1 n=%d\n2 Disk %s failed at block %d\n");
		// Without this flag the KIV_VERBOSE report would be dropped and only the logfile text
		// would come out.
		verbose = -1;
		kiv_message(0, KIV_VERBOSE, nullptr, 1, 9);
		kiv_message(0, KIV_LOGFILE, nullptr, 2, "c0t0d0", 42);
	});
	EXPECT_EQ(r.err, "n=9||9\nDisk c0t0d0 failed at block 42");
}

// Two reports overrun two different areas: number 1 the text and its line, number 2 the value list
// alone.
TEST(ValueListLimits, TextAndListStayInTheirAreas)
{
	std::string big(300, 'v');
	ts::ProcessResult r = ts::run_in_child([&] {
		lt::read_msg_text("1 %s %s %s %s\n2 %s|%s\n");
		// 1203 characters: the text area keeps 1103, the line 1024 of them.
		kiv_message(0, KIV_INFO, nullptr, 1, big.c_str(), big.c_str(), big.c_str(), big.c_str());
		// Two halves and the bar make 401 characters, so the text fits whole while the list, at
		// 200 + 1 + 200, does not fit into 255.
		std::string half(200, 'h');
		kiv_message(0, KIV_INFO, nullptr, 2, half.c_str(), half.c_str());
	});
	std::vector<std::string> lines = lt::lines_of(r.err);
	ASSERT_EQ(lines.size(), 2u) << r.err;
	// Cut to fit the record: 1100 bytes with the line end kept.
	EXPECT_EQ(lines[0].size(), 1100u);
	EXPECT_EQ(lines[0].back(), '\n');
	std::string full = text_of(lines[0], "INFO");
	std::string composed = big + " " + big + " " + big + " " + big;
	// The room left for the text is the 1100 bytes of the line less its newline, less everything
	// before "INFO: ", less the six characters of "INFO: ". The head's length is taken from the
	// line itself.
	EXPECT_EQ(full, composed.substr(0, 1100 - 1 - lines[0].find("INFO: ") - 6));
	// The value list holds 255 characters: the second piece is cut.
	std::string listed = text_of(lines[1], "INFO");
	// 403 is the 401 characters of text plus the two bars. This is an assertion because the next
	// check starts at that offset.
	ASSERT_EQ(listed.substr(0, 403), std::string(200, 'h') + "|" + std::string(200, 'h') + "||");
	// 200 characters, the comma and 54 more make up the 255 the list can hold.
	EXPECT_EQ(listed.substr(403), std::string(200, 'h') + "," + std::string(54, 'h'));
}

// The first miss of a number is followed by where it was looked for (paths
// from the program's folder, here the working folder: a short one, so that
// the line fits its record wherever the build lies); a second is not.
TEST(MissingText, WarnsAndReportsTheNumberWhileTheProgramTableIsEmpty)
{
	ts::TempDir dir;
	ts::ProcessResult r = ts::run_in_child([&] {
		// The change of folder happens in the child, so the test process and the later tests keep
		// their own working folder. Status 3 marks a failed setup.
		if (chdir(dir.path().c_str()) != 0)
			_exit(3);
		// The arguments 5 and 6 do not show up in the output: with no text to fill, the report
		// consists of the number alone.
		kiv_message(0, KIV_ERROR, nullptr, 1234, 5);
		kiv_message(0, KIV_ERROR, nullptr, 1234, 6);
	});
	ASSERT_TRUE(r.exited) << r.err;
	std::string here = dir.path() + "/";
	std::string missing = "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device WARNING: \"Could not find text "
			      "for message id 1234.\"\n";
	std::string reported = "Diagnostic.unknown_test.1234 <TS> unknown_test unknown_device ERROR: 1234\n";
	// The first call gives three lines: the warning, the places searched, and the report. The
	// second gives the warning and the report again, without the places.
	EXPECT_EQ(lt::mask_stamps(r.err),
		  missing +
			  "Diagnostic.unknown_test.0 <TS> unknown_test unknown_device WARNING: \"Message 1234 was "
			  "looked for in the message files " +
			  here + "../locale/C/LC_MESSAGES/unknown_test.msg, " + here +
			  "../../locale/C/LC_MESSAGES/unknown_test.msg, " + here +
			  "../../../locale/C/LC_MESSAGES/unknown_test.msg, " + here +
			  "./unknown_test.msg and in the catalogues " + here +
			  "../../locale/C/LC_MESSAGES/unknown_test.cat.\"\n" + reported + missing + reported);
}

// One loaded text, even of another number, is enough to change the outcome: no warning is written
// and the text becomes a single blank. The two spaces after "INFO:" are the separator and that
// blank.
TEST(MissingText, IsABlankOnceTheProgramHasATable)
{
	ts::ProcessResult r = ts::run_in_child([] {
		lt::read_msg_text("1 one\n");
		kiv_message(0, KIV_INFO, nullptr, 1234);
	});
	EXPECT_EQ(lt::mask_stamps(r.err), "Diagnostic.unknown_test.1234 <TS> unknown_test unknown_device INFO:  \n");
}

// The send decision, read off the report queue under the suite: which type
// arrives (0: nothing), and whether the report was held instead.
struct DecisionCase {
	const char *name;
	// Chooses the function under test: send_message when true, otherwise kiv_message with number 0
	// and a direct format.
	bool send_message;
	int type;
	// Library flags as the child sets them before reporting: 0 is off and -1 is on.
	int verbose, debug, trace, xgrab_lock, xgrab_call, kivui_is_local;
	// The type read from the queue, which can differ from the type reported: KIV_SPECIAL and the
	// unknown code 12 arrive as KIV_VERBOSE.
	long arrives;
	// Expected msgsave_count after the call. Zero here together with zero in `arrives` means that
	// the report was dropped.
	int held;
	int errors;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const DecisionCase &c, std::ostream *os)
{
	*os << c.name;
}

class SendDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(SendDecision, FollowsTypeAndFlags)
{
	const DecisionCase &c = GetParam();
	ts::KeyFile keyfile;
	// The parent owns the queue, so a report outlives the child that sent it and can be read after
	// the child has exited.
	ts::OwnedQueue reports(keyfile.path(), 'A');
	ts::ProcessResult r = ts::run_in_child([&] {
		keyfile.export_to_environment();
		// Makes the child act as a program started by the suite, which sends its reports to the
		// queue instead of writing stand-alone lines.
		exec_by_kiv = -1;
		verbose = c.verbose;
		debug = c.debug;
		trace = c.trace;
		xgrab_lock = c.xgrab_lock;
		xgrab_call = c.xgrab_call;
		kivui_is_local = c.kivui_is_local;
		if (c.send_message)
			send_message(0, c.type, nullptr, "%s", "text");
		else
			kiv_message(0, c.type, nullptr, 0, "%s", "text");
		// The counters live in the child's memory, so they come back to the parent as text. The
		// line also proves that the report call returned.
		printf("held=%d errors=%d\n", msgsave_count, test_error);
	});
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.out, "held=" + std::to_string(c.held) + " errors=" + std::to_string(c.errors) + "\n");
	// No waiting is needed: the child has exited, so whatever it sent is already in the queue.
	auto got = reports.receive(std::chrono::milliseconds(0));
	EXPECT_EQ(got ? got->type : 0L, c.arrives);
	// Catches a report that was delivered twice or brought a second one with it.
	EXPECT_EQ(reports.count(), 0u);
}

// After the type, the numbers are verbose, debug, trace, xgrab_lock, xgrab_call, kivui_is_local,
// then arrives, held and errors. The rows for KIV_COMMAND under a grab with a local UI differ only
// in the function called: kiv_message drops the report (0, 0), while send_message holds it (0, 1).
// With the lock set but a remote UI, the console report still goes out.
INSTANTIATE_TEST_SUITE_P(
	Table, SendDecision,
	::testing::Values(
		DecisionCase{"FatalCounts", false, KIV_FATAL, 0, 0, 0, 0, 0, 0, KIV_FATAL, 0, 1},
		DecisionCase{"ErrorCounts", false, KIV_ERROR, 0, 0, 0, 0, 0, 0, KIV_ERROR, 0, 1},
		DecisionCase{"WarningAlways", false, KIV_WARNING, 0, 0, 0, -1, -1, -1, 0, 1, 0},
		DecisionCase{"InfoAlways", false, KIV_INFO, 0, 0, 0, 0, 0, 0, KIV_INFO, 0, 0},
		DecisionCase{"LogfileSent", false, KIV_LOGFILE, 0, 0, 0, 0, 0, 0, KIV_LOGFILE, 0, 0},
		DecisionCase{"ConsoleSentWhileGrabWithRemoteUi", false, KIV_CONSOLE, 0, 0, 0, -1, 0, 0, KIV_CONSOLE, 0, 0},
		DecisionCase{"CommandWithheldWhileGrabWithLocalUi", false, KIV_COMMAND, 0, 0, 0, -1, 0, -1, 0, 0, 0},
		DecisionCase{"VerboseNeedsVerbose", false, KIV_VERBOSE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		DecisionCase{"VerboseSent", false, KIV_VERBOSE, -1, 0, 0, 0, 0, 0, KIV_VERBOSE, 0, 0},
		DecisionCase{"VerboseWithheldWhileGrabWithLocalUi", false, KIV_VERBOSE, -1, 0, 0, -1, 0, -1, 0, 0, 0},
		DecisionCase{"DebugNever", false, KIV_DEBUG, -1, -1, -1, 0, 0, 0, 0, 0, 0},
		DecisionCase{"TraceNeedsTrace", false, KIV_TRACE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		DecisionCase{"TraceSent", false, KIV_TRACE, 0, 0, -1, 0, 0, 0, KIV_TRACE, 0, 0},
		DecisionCase{"TraceStopsAfterAGrabCall", false, KIV_TRACE, 0, 0, -1, 0, -1, 0, 0, 0, 0},
		DecisionCase{"SpecialAsVerboseWithDebug", false, KIV_SPECIAL, 0, -1, 0, 0, 0, 0, KIV_VERBOSE, 0, 0},
		DecisionCase{"UnknownCodeAsVerbose", false, 12, -1, 0, 0, 0, 0, 0, KIV_VERBOSE, 0, 0},
		DecisionCase{"UnknownCodeDropped", false, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		DecisionCase{"SendMessageIgnoresTheGrabForCommand", true, KIV_COMMAND, 0, 0, 0, -1, 0, -1, 0, 1, 0},
		DecisionCase{"SendMessageTraceIgnoresGrabCall", true, KIV_TRACE, 0, 0, -1, 0, -1, 0, KIV_TRACE, 0, 0},
		DecisionCase{"SendMessageDebugNever", true, KIV_DEBUG, -1, -1, 0, 0, 0, 0, 0, 0, 0},
		DecisionCase{"SendMessageErrorCounts", true, KIV_ERROR, 0, 0, 0, 0, 0, 0, KIV_ERROR, 0, 1}),
	[](const ::testing::TestParamInfo<DecisionCase> &p) { return std::string(p.param.name); });

// With run_on_error left unset, a mere warning ends the process when its exit code is not zero,
// and the clean_up hook runs first.
TEST(Ending, NonzeroExitCodeEndsAfterCleanUp)
{
	ts::ProcessResult r = ts::run_in_child([] { kiv_message(7, KIV_WARNING, nullptr, 0, "bye"); });
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 7);
	EXPECT_EQ(r.out, "hook clean_up\n");
}

// The status a report's exit code ends the process with: the code's low eight
// bits, except that a nonzero code whose low eight bits are 0 must not read as
// success, and ends with 255.
struct ExitCodeCase {
	const char *name;
	// The code passed to the report call, which may be negative or wider than the eight bits a
	// process status carries.
	int exit_code;
	int status;
};

class ExitCodeStatus : public ::testing::TestWithParam<ExitCodeCase> {};

// Each code goes through both functions, and through kiv_message with an ERROR as well, so that
// the ending paths agree on the status.
TEST_P(ExitCodeStatus, NonzeroCodeNeverEndsWithStatus0)
{
	const ExitCodeCase &c = GetParam();
	struct Call {
		const char *name;
		std::function<void()> report;
	};
	const Call calls[] = {
		{"kiv_message", [&] { kiv_message(c.exit_code, KIV_WARNING, nullptr, 0, "bye"); }},
		{"send_message", [&] { send_message(c.exit_code, KIV_WARNING, nullptr, "bye"); }},
		{"kiv_message ERROR", [&] { kiv_message(c.exit_code, KIV_ERROR, nullptr, 0, "bye"); }},
	};
	for (const Call &call : calls) {
		SCOPED_TRACE(call.name);
		ts::ProcessResult r = ts::run_in_child([&] {
			call.report();
			// Reached only if the report call comes back. The extra output would then fail the
			// comparison of r.out.
			printf("returned\n");
		});
		ASSERT_TRUE(r.exited) << r.err;
		EXPECT_EQ(r.exit_code, c.status);
		EXPECT_EQ(r.out, "hook clean_up\n");
	}
}

// 300 keeps its low eight bits, 300 - 256 = 44, and 9860 gives 9860 - 38 * 256 = 132. For 256, 512
// and -256 those bits are all 0, so the status becomes 255.
INSTANTIATE_TEST_SUITE_P(Table, ExitCodeStatus,
	::testing::Values(ExitCodeCase{"One", 1, 1}, ExitCodeCase{"Errors", 93, 93},
			  ExitCodeCase{"Largest", 255, 255}, ExitCodeCase{"Wraps256", 256, 255},
			  ExitCodeCase{"Wraps512", 512, 255}, ExitCodeCase{"Over300", 300, 44},
			  ExitCodeCase{"MinusOne", -1, 255}, ExitCodeCase{"MinusTwoHundredFiftySix", -256, 255},
			  ExitCodeCase{"LibraryCode9860", 9860, 132}),
	[](const ::testing::TestParamInfo<ExitCodeCase> &p) { return std::string(p.param.name); });

// Delivery and ending are decided separately: the report is dropped, yet the exit code still takes
// effect.
TEST(Ending, DebugIsNotDeliveredButItsExitCodeStillEnds)
{
	ts::ProcessResult r = ts::run_in_child([] { kiv_message(5, KIV_DEBUG, nullptr, 0, "quiet"); });
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 5);
	EXPECT_EQ(r.err, "");
}

// The third error ends the test inside its own kiv_message call, so "returned 3" is missing. The
// status is the 93 of a test ended with errors, not the 132 that 9860 would give by itself.
TEST(Ending, RunOnErrorToleratesErrorsUpToTheLimitThenEndsTheTest)
{
	ts::ProcessResult r = ts::run_in_child([] {
		run_on_error = -1;
		for (int i = 1; i <= 3; i++) {
			kiv_message(9860, KIV_ERROR, nullptr, 0, "error %d", i);
			printf("returned %d\n", i);
		}
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 93);	// through test_end, with errors
	EXPECT_EQ(r.out, "returned 1\nreturned 2\nhook clean_up\n");
	EXPECT_NE(r.err.find("ERROR: error 3 (run_on_error message 3)\n"), std::string::npos) << r.err;
}

// The first FATAL ends the test although run_on_error is set, and here too the status is 93 rather
// than the 12 that was passed.
TEST(Ending, RunOnErrorNeverToleratesFatal)
{
	ts::ProcessResult r = ts::run_in_child([] {
		run_on_error = -1;
		kiv_message(12, KIV_FATAL, nullptr, 0, "fatal");
	});
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_code, 93);
	EXPECT_EQ(r.out, "hook clean_up\n");
}

// Under run_on_error the two functions treat the same warning differently: kiv_message ignores the
// exit code and returns, while send_message ends with the 4 it was given, not with 93.
TEST(Ending, WarningWithExitCodeReturnsFromKivMessageButEndsFromSendMessage)
{
	ts::ProcessResult kiv = ts::run_in_child([] {
		run_on_error = -1;
		kiv_message(4, KIV_WARNING, nullptr, 0, "w");
		printf("returned\n");
	});
	EXPECT_EQ(kiv.out, "returned\n");
	ts::ProcessResult send = ts::run_in_child([] {
		run_on_error = -1;
		send_message(4, KIV_WARNING, nullptr, "w");
		printf("returned\n");
	});
	ASSERT_TRUE(send.exited);
	EXPECT_EQ(send.exit_code, 4);
	EXPECT_EQ(send.out, "hook clean_up\n");
}

TEST(Ending, TwoThreadsEndingTogetherCallCleanUpOnce)
{
	// Which thread gets to the ending first depends on timing, so the race is run repeatedly in
	// fresh processes.
	for (int round = 0; round < 20; round++) {
		ts::ProcessResult r = ts::run_in_child([] {
			pthread_t other;
			pthread_create(
				&other, nullptr,
				[](void *) -> void * {
					// Both threads pass exit code 3, so the expected status is the same whichever
					// of them ends the process.
					kiv_message(3, KIV_ERROR, nullptr, 0, "from the thread");
					return nullptr;
				},
				nullptr);
			kiv_message(3, KIV_ERROR, nullptr, 0, "from main");
			pthread_join(other, nullptr);
		});
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 3);
		EXPECT_EQ(r.out, "hook clean_up\n");
	}
}

TEST(Ending, HeldReportsGoOutNewestFirstBeforeTheProcessEnds)
{
	// Both functions have to flush the held reports when they end the process, so the same
	// sequence runs through each.
	for (bool through_send_message : {false, true}) {
		ts::ProcessResult r = ts::run_in_child([&] {
			xgrab_lock = -1;
			kiv_message(0, KIV_INFO, nullptr, 0, "A");
			kiv_message(0, KIV_INFO, nullptr, 0, "B");
			// A failed precondition shows up as extra output, which breaks the comparison of r.out
			// in the parent.
			if (msgsave_count != 2)
				printf("not held\n");
			if (through_send_message)
				send_message(4, KIV_ERROR, nullptr, "C");
			else
				kiv_message(4, KIV_ERROR, nullptr, 0, "C");
		});
		ASSERT_TRUE(r.exited);
		EXPECT_EQ(r.exit_code, 4);
		EXPECT_EQ(r.out, "hook clean_up\n");
		std::vector<std::string> lines = lt::lines_of(r.err);
		ASSERT_EQ(lines.size(), 3u) << r.err;
		// The ending report C is written first, although the lock is still set. The held ones
		// follow it in reverse order, B before A.
		EXPECT_NE(lines[0].find(" ERROR: C"), std::string::npos);
		EXPECT_NE(lines[1].find(" INFO: B"), std::string::npos);
		EXPECT_NE(lines[2].find(" INFO: A"), std::string::npos);
	}
}

}  // namespace
