// Helpers for the tests of the suite's test programs: runs with the report
// queue drained while the program runs, report lines, and the processors a
// test may bind to.
#ifndef TEST_DIAG_SUPPORT_H
#define TEST_DIAG_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "report_queue.h"
#include "test_support.h"

namespace diag {

// A report line's time stamp ("%x %X" in the C locale).
extern const char kStamp[];

// The processor suffix after the second test name, there while the reporting
// thread is bound to one processor (as every line is when the test itself
// runs bound to one).
extern const char kBound[];

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Whether text matches the ECMAScript expression re from start to end; groups,
// when given, receives the whole match and then each group's text.
bool match(const std::string &text, const std::string &re, std::vector<std::string> *groups = nullptr);

// Whether some part of text matches re; groups as for match.
bool search(const std::string &text, const std::string &re, std::vector<std::string> *groups = nullptr);

// The lines that match re from start to end.
std::vector<std::string> matching(const std::vector<std::string> &lines, const std::string &re);

// Runs `run` while a thread takes every record off queue, so that a program
// that reports more than the queue holds never waits for it. The records
// arrive in queue order.
std::vector<ts::QueueMessage> collecting(ts::OwnedQueue &queue, const std::function<void()> &run);

// A program of the build tree's suite with its arguments, pointed at the key
// file; run_program's result.
ts::ProcessResult run_suite_program(const std::string &name, const std::vector<std::string> &args,
				    const ts::KeyFile &keyfile);

// The processors that are online, from the kernel's list (below 256, the
// processors that the library's mask covers).
std::vector<int> online_processors();

// The online processors that are in this process's processor set, which a
// child inherits (cputest tests these), and those outside it (cputest warns
// about these).
std::vector<int> usable_processors();
std::vector<int> unusable_processors();

// Sets a variable in this process's environment for the object's life (for
// programs that the runner starts with the caller's environment).
class ScopedEnv {
public:
	explicit ScopedEnv(const std::string &name, const std::string &value);
	~ScopedEnv();
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	std::string name_;
	bool had_old_ = false;
	std::string old_;
};

}  // namespace diag

#endif
