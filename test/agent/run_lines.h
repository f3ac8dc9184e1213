// What the agent's log says of a run, and where its results stream lies.
#ifndef TEST_AGENT_RUN_LINES_H
#define TEST_AGENT_RUN_LINES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace agent_test {

// The id of the first run in the log ("run started: N tests, run ID"), ""
// while there is none.
std::string started_run(const Suite &suite);
// The pid in the log's first line "test NAME started (pid N)", 0 while none.
pid_t started_test(const Suite &suite, const std::string &name);
// Every run id and every pid of test NAME in the log, in its order.
std::vector<std::string> run_ids(const Suite &suite);
std::vector<pid_t> test_pids(const Suite &suite, const std::string &name);
// The results stream of that run.
std::string stream_path(const Suite &suite, const std::string &run);
// The number N in the one line holding "N <what>", -1 when there is none and
// -2 when there are more.
long counted(const std::string &log, const std::string &what);
// The sum of N over every line holding "N <what>", -1 when there is none.
long summed(const std::string &log, const std::string &what);
// How many times what occurs in text.
int occurrences(const std::string &text, const std::string &what);
// The errors of step id in a stream's text: its FAIL diagnoses.
int step_fail_diagnoses(const std::string &text, int id);
// The run id in the agent's status reply, "" when it names none.
std::string status_run(const Agent &agent);
// Whether the agent is idle after a run other than not_this.
bool idle_after_run(const Agent &agent, const std::string &not_this);
// Seconds since the epoch now, and of a stream's time stamp (0 when the text
// is none).
double wall_now();
double stamp_time(const std::string &stamp);

}  // namespace agent_test

#endif
