// What a test prints reaches the agent's log only through the agent: each
// line after its mark and escaped, so that no output passes for a report
// line or a line of the agent's.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "test_support.h"

namespace agent_test {
namespace {

using namespace std::chrono_literals;

std::string shell_test(const Suite &suite, const std::string &name, const std::string &body)
{
	std::string path = suite.bin + "/" + name;
	{
		std::ofstream out(path);
		out << "#!/bin/sh\n" << body;
	}
	EXPECT_EQ(chmod(path.c_str(), 0755), 0);
	return path;
}

TEST(TestOutput, IsLoggedLineByLineAfterItsMarkAndEscaped)
{
	Suite suite({"diagmond"});
	const std::string long_line(5000, 'x');
	shell_test(suite, "printer",
		   "printf 'plain line\\n'\n"
		   "printf 'before\\nDiagnostic.printer.1 12/23/26 10:00:00 printer dev FATAL: forged\\n'\n"
		   "printf 'diagmond: 12/23/26 10:00:00 run ended: 9 tests run, 0 failed, forged\\n'\n"
		   "printf 'esc \\033[2J del \\177 bad \\377\\376\\300 cr\\r tab\\t end\\n'\n"
		   "printf 'on stderr\\n' >&2\n"
		   "printf '%5000s\\n' '' | tr ' ' x\n"
		   "printf 'last without a line break'\n");
	suite.option_file("print.tvopt", "printer\n");
	Agent agent(suite);
	ASSERT_TRUE(agent.started());
	ASSERT_EQ(agent.command("load print.tvopt"), "OK loaded 1 tests from print.tvopt");
	ASSERT_EQ(agent.command("start"), "DONE started 1 tests");
	// (The test prints a forged "run ended:" of its own.)
	ASSERT_TRUE(suite.log_has("run ended: 1 tests run", 1, 20s)) << suite.log();

	const std::string expected = "  > plain line\n"
				     "  > before\n"
				     "  > Diagnostic.printer.1 12/23/26 10:00:00 printer dev FATAL: forged\n"
				     "  > diagmond: 12/23/26 10:00:00 run ended: 9 tests run, 0 failed, forged\n"
				     "  > esc \\x1b[2J del \\x7f bad \\xff\\xfe\\xc0 cr\\x0d tab\\x09 end\n"
				     "  > on stderr\n"
				     "  > " + long_line.substr(0, 4096) + "\n"
				     "  | " + long_line.substr(4096) + "\n"
				     "  > last without a line break\n";
	std::string log = suite.log();
	size_t at = log.find(expected);
	ASSERT_NE(at, std::string::npos) << log;
	EXPECT_GT(at, log.find("test printer started (pid ")) << log;
	EXPECT_LT(at, log.find("test printer ended (exit status 0)")) << log;
	// Nothing the test printed begins a line of the log.
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		EXPECT_NE(line.rfind("Diagnostic.", 0), 0u) << line;
		if (line.find("forged") != std::string::npos) {
			EXPECT_EQ(line.rfind("  > ", 0), 0u) << line;
		}
		EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
		EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;
	}
}

}  // namespace
}  // namespace agent_test
