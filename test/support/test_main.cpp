// The main of every test program. Before the first test runs, the process
// gets a key file (DIAGMOND_PIDFILE) and a console lock key
// (KIV_CONSOLE_SEM_KEY) of its own, so library code a test runs without
// naming its own keys never reaches the host's agent or console lock, and
// never keys a queue on a missing file (ftok's -1). A test that names its own
// keys overrides these. After the last test, the queues and the semaphore
// set made on them are removed with the key file's folder.
#include <gtest/gtest.h>

#include <memory>

#include "keyfile.h"
#include "test_support.h"

namespace {

class OwnKeys : public ::testing::Environment {
public:
	void SetUp() override
	{
		keyfile_ = std::make_unique<ts::KeyFile>();
		console_ = std::make_unique<ts::ConsoleKey>();
		keyfile_->export_to_environment();
		console_->export_to_environment();
	}

	void TearDown() override
	{
		ts::remove_ipc_keyed_on(keyfile_->path(),
					{KIV_PROJ_COMMAND, KIV_PROJ_REPORT, KIV_PROJ_TESTMSG});
		console_.reset();
		keyfile_.reset();
	}

private:
	std::unique_ptr<ts::KeyFile> keyfile_;
	std::unique_ptr<ts::ConsoleKey> console_;
};

}  // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new OwnKeys);
	return RUN_ALL_TESTS();
}
