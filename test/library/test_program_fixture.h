// The fixture of the tests that run the library's test program
// (lifecycle_program, copied into a suite of its own as "mytest") and tell
// it what to do through LIFECYCLE_MODE.
#ifndef TEST_PROGRAM_FIXTURE_H
#define TEST_PROGRAM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

class TestProgramFixture : public ::testing::Test {
protected:
	ts::SuiteCopy suite;
	ts::KeyFile keyfile;

	TestProgramFixture() { suite.add_program(LIFECYCLE_PROGRAM, "mytest"); }

	// The program's environment: env, the mode, and the test's key file.
	ts::ProgramOptions options(const std::string &mode, std::vector<std::string> env = {})
	{
		ts::ProgramOptions o;
		o.env = std::move(env);
		o.env.push_back("LIFECYCLE_MODE=" + mode);
		o.env.push_back(keyfile.env());
		return o;
	}

	std::vector<std::string> argv(const std::vector<std::string> &args, const std::string &program = "mytest")
	{
		std::vector<std::string> v = {suite.program(program)};
		v.insert(v.end(), args.begin(), args.end());
		return v;
	}
};

#endif
