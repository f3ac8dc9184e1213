// The console lock across real processes. Every test uses a semaphore key of
// its own, derived from its pid and handed to the library through
// KIV_CONSOLE_SEM_KEY, and removes the set at the end; the host's lock is
// never touched. The library reads the key once per process, so every use of
// the lock happens in a child forked after the key is set.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libtest.h"
#include "test_support.h"

namespace {

constexpr char kKeyEnv[] = "KIV_CONSOLE_SEM_KEY";
constexpr key_t kHostKey = 1236;

// A process of the test's own that runs body and ends with its result. The
// body gets a descriptor on which a byte arrives when the test calls
// release(); a byte, not the end of the pipe, since later children inherit
// its write end. A process still running when the object goes is killed by
// pid.
class Child {
public:
	explicit Child(const std::function<int(int release_fd)> &body)
	{
		if (pipe2(release_, O_CLOEXEC) != 0)
			throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
		fflush(stdout);
		fflush(stderr);
		pid_ = fork();
		if (pid_ < 0)
			throw std::runtime_error(std::string("fork: ") + strerror(errno));
		if (pid_ == 0) {
			close(release_[1]);
			_exit(body(release_[0]));
		}
		close(release_[0]);
	}
	~Child()
	{
		if (!reaped_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(release_[1]);
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	pid_t pid() const { return pid_; }
	void release()
	{
		char c = 'r';
		while (write(release_[1], &c, 1) != 1 && errno == EINTR)
			;
	}
	// The exit status, or minus the signal that ended the process.
	int wait()
	{
		int status = 0;
		while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
			;
		reaped_ = true;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	}

	// In the child: blocks until the test calls release() (or goes).
	static void wait_for_release(int fd)
	{
		char c;
		while (read(fd, &c, 1) < 0 && errno == EINTR)
			;
	}

private:
	pid_t pid_ = -1;
	int release_[2] = {-1, -1};
	bool reaped_ = false;
};

class ConsoleLock : public ::testing::Test {
protected:
	void SetUp() override
	{
		key_ = (key_t)(0x4B000000 | (getpid() & 0xFFFFFF));
		remove_set();
		setenv(kKeyEnv, std::to_string(key_).c_str(), 1);
	}
	void TearDown() override
	{
		remove_set();
		unsetenv(kKeyEnv);
	}

	int set_id() const { return semget(key_, 0, 0); }
	bool exists() const { return set_id() >= 0; }
	// The lock's value: 1 free, 0 taken; -1 when there is no set.
	int value() const
	{
		int id = set_id();
		return id < 0 ? -1 : semctl(id, 0, GETVAL);
	}
	// Processes waiting to take the lock.
	int waiting() const
	{
		int id = set_id();
		return id < 0 ? -1 : semctl(id, 0, GETNCNT);
	}
	void remove_set() const
	{
		int id = set_id();
		if (id >= 0)
			semctl(id, 0, IPC_RMID);
	}

	key_t key_ = 0;
};

// What a child prints of one library call.
std::string in_child(const std::function<std::string()> &body)
{
	ts::ProcessResult r = ts::run_in_child([&] { fputs(body().c_str(), stdout); });
	if (!r.exited || r.exit_code != 0)
		return "child failed: " + r.err;
	return r.out;
}

TEST_F(ConsoleLock, FirstProcessCreatesAFreeSetForEverybody)
{
	EXPECT_EQ(in_child([] { return std::to_string(init_console_sem()); }), "0");
	ASSERT_TRUE(exists());
	EXPECT_EQ(value(), 1);
	struct semid_ds ds;
	ASSERT_EQ(semctl(set_id(), 0, IPC_STAT, &ds), 0) << strerror(errno);
	EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
	EXPECT_EQ(ds.sem_nsems, 1u);
	// A second process attaches to the set as it is.
	int id = set_id();
	EXPECT_EQ(in_child([] {
			  int attached = init_console_sem();
			  return std::to_string(attached) + " " + std::to_string(console_sem);
		  }),
		  "0 " + std::to_string(id));
	EXPECT_EQ(value(), 1);
}

TEST_F(ConsoleLock, SecondProcessCannotTakeWhileTheFirstHoldsIt)
{
	Child holder([](int release_fd) {
		if (console_p_nowait() != 0)
			return 1;
		Child::wait_for_release(release_fd);
		return console_v() == 0 ? 0 : 2;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));

	EXPECT_EQ(in_child([] { return std::to_string(console_p_nowait()); }), "-1");
	EXPECT_EQ(value(), 0);

	holder.release();
	EXPECT_EQ(holder.wait(), 0);
	EXPECT_EQ(value(), 1);
	EXPECT_EQ(in_child([] { return std::to_string(console_p_nowait()); }), "0");
}

TEST_F(ConsoleLock, ProcessThatEndsHoldingTheLockFreesIt)
{
	// Ending through exit.
	EXPECT_EQ(in_child([] { return std::to_string(console_p()); }), "0");
	EXPECT_EQ(value(), 1);

	// Killed while another process waits for the lock: the waiter gets it.
	Child holder([](int release_fd) {
		if (console_p() != 0)
			return 1;
		Child::wait_for_release(release_fd);
		return 0;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));
	Child waiter([](int) { return console_p() == 0 ? 0 : 1; });
	ASSERT_TRUE(ts::wait_until([&] { return waiting() == 1; }));
	kill(holder.pid(), SIGKILL);
	EXPECT_EQ(holder.wait(), -SIGKILL);
	EXPECT_EQ(waiter.wait(), 0);
	EXPECT_EQ(value(), 1);
}

TEST_F(ConsoleLock, TakeAndGiveBackThenEndLeavesItFree)
{
	EXPECT_EQ(in_child([] {
			  int took = console_p_nowait();
			  int gave = console_v();
			  return std::to_string(took) + " " + std::to_string(gave);
		  }),
		  "0 0");
	// The undo records of the take and the give cancel.
	EXPECT_EQ(value(), 1);
}

TEST_F(ConsoleLock, TakeAfterRemovalMakesAFreshSet)
{
	std::string out = in_child([] {
		if (console_p_nowait() != 0)
			return std::string("first take failed");
		int old_id = console_sem;
		rm_console_sem();
		std::string s = "after rm " + std::to_string(console_sem);
		struct semid_ds ds;
		s += semctl(old_id, 0, IPC_STAT, &ds) == -1 ? ", old set gone" : ", old set still there";
		s += ", take " + std::to_string(console_p());
		s += console_sem != old_id && console_sem >= 0 ? ", new set" : ", same set";
		s += ", value " + std::to_string(semctl(console_sem, 0, GETVAL));
		return s;
	});
	EXPECT_EQ(out, "after rm -1, old set gone, take 0, new set, value 0");
	// The fresh set started free: with the take undone it reads 1.
	EXPECT_EQ(value(), 1);
}

TEST_F(ConsoleLock, GiveBackWithoutAttachFails)
{
	EXPECT_EQ(in_child([] {
			  int gave = console_v();
			  return std::to_string(gave) + " " + std::to_string(console_sem);
		  }),
		  "-1 -1");
	EXPECT_FALSE(exists());
}

TEST_F(ConsoleLock, WaiterFailsWhenTheSetIsRemoved)
{
	Child holder([](int release_fd) {
		if (console_p() != 0)
			return 1;
		Child::wait_for_release(release_fd);
		return 0;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));
	Child waiter([](int) { return console_p() == -1 ? 0 : 1; });
	ASSERT_TRUE(ts::wait_until([&] { return waiting() == 1; }));

	EXPECT_EQ(in_child([] {
			  int attached = init_console_sem();
			  rm_console_sem();
			  return std::to_string(attached) + " " + std::to_string(console_sem);
		  }),
		  "0 -1");
	EXPECT_EQ(waiter.wait(), 0);
	EXPECT_FALSE(exists());
}

volatile sig_atomic_t *g_interrupted = nullptr;

void note_interrupt(int)
{
	*g_interrupted = 1;
}

// A signal that interrupts the wait in console_p does not end the wait.
TEST_F(ConsoleLock, InterruptedWaitWaitsAgain)
{
	void *shared = mmap(nullptr, sizeof(sig_atomic_t), PROT_READ | PROT_WRITE,
			    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(shared, MAP_FAILED) << strerror(errno);
	g_interrupted = (volatile sig_atomic_t *)shared;
	*g_interrupted = 0;

	Child holder([](int release_fd) {
		if (console_p() != 0)
			return 1;
		Child::wait_for_release(release_fd);
		return console_v() == 0 ? 0 : 2;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));
	Child waiter([](int) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = note_interrupt;
		sigemptyset(&sa.sa_mask);
		if (sigaction(SIGUSR1, &sa, nullptr) != 0)
			return 3;
		return console_p() == 0 ? 0 : 1;
	});
	ASSERT_TRUE(ts::wait_until([&] { return waiting() == 1; }));
	kill(waiter.pid(), SIGUSR1);
	// The handler ran and the waiter waits again.
	ASSERT_TRUE(ts::wait_until([&] { return *g_interrupted != 0 && waiting() == 1; }));

	holder.release();
	EXPECT_EQ(holder.wait(), 0);
	EXPECT_EQ(waiter.wait(), 0);
	EXPECT_EQ(value(), 1);
	munmap(shared, sizeof(sig_atomic_t));
}

// The key's setting in the forms it takes.
TEST_F(ConsoleLock, KeyInDecimalHexOrOctal)
{
	char hex[32], octal[32];
	snprintf(hex, sizeof hex, "0x%x", (unsigned)key_);
	snprintf(octal, sizeof octal, "0%o", (unsigned)key_);
	for (const std::string &form : {std::to_string(key_), std::string(hex), std::string(octal)}) {
		SCOPED_TRACE(form);
		EXPECT_EQ(in_child([&] {
				  setenv(kKeyEnv, form.c_str(), 1);
				  return std::to_string(init_console_sem());
			  }),
			  "0");
		EXPECT_TRUE(exists());
		remove_set();
	}
}

// An invalid or empty setting means the host's key, 1236. Checked in an IPC
// namespace of the child's own, so that the host's lock is not touched.
TEST_F(ConsoleLock, InvalidKeySettingMeansTheDefault)
{
	for (const char *form : {"", "12x", "abc", "0", "99999999999"}) {
		SCOPED_TRACE(std::string("setting \"") + form + "\"");
		std::string out = in_child([&] {
			if (unshare(CLONE_NEWIPC) != 0)
				return std::string("no namespace: ") + strerror(errno);
			setenv(kKeyEnv, form, 1);
			int rc = init_console_sem();
			int host_key_set = semget(kHostKey, 0, 0);
			return std::to_string(rc) + (host_key_set >= 0 && host_key_set == console_sem
							     ? " default key"
							     : " other key");
		});
		if (out.rfind("no namespace", 0) == 0)
			GTEST_SKIP() << out;
		EXPECT_EQ(out, "0 default key");
		EXPECT_FALSE(exists());
	}
}

}  // namespace

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Takes without waiting, then gives back: "00" when both worked.
std::string take_and_give()
{
	std::string took = std::to_string(console_p_nowait());
	return took + std::to_string(console_v());
}

bool become_nobody()
{
	return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
	       setresuid(kNobody, kNobody, kNobody) == 0;
}

// A test of user 65534 started by the suite takes the console lock with take:
// it prints what take gave.
ts::ProcessResult take_as_users_test(int (*take)())
{
	return ts::run_in_child([&] {
		exec_by_kiv = -1;
		if (!become_nobody())
			_exit(2);
		printf("%d", take());
	}, 5s);
}

// Under the suite the lock is root's, mode 0660: a set that anyone else made
// is refused by root's tests, a user cannot take root's, nobody but root
// makes it, and none of it ever waits.
TEST_F(ConsoleLock, UnderTheSuiteOnlyRootsLockIsTakenAndNothingWaits)
{
	ASSERT_EQ(geteuid(), 0u) << "the cases run as root and as user 65534";
	// Made first and held by a local user.
	ts::ProcessResult made = ts::run_in_child([&] {
		if (!become_nobody())
			_exit(2);
		int id = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666);
		_exit(id >= 0 && semctl(id, 0, SETVAL, 0) == 0 ? 0 : 3);
	});
	ASSERT_EQ(made.exit_code, 0);
	int theirs = set_id();
	struct Case {
		const char *name;
		std::function<int()> take;
	};
	const Case takes[] = {{"console_p", console_p}, {"console_p_nowait", console_p_nowait}};
	for (const Case &c : takes) {
		SCOPED_TRACE(c.name);
		ts::ProcessResult r = ts::run_in_child([&] {
			exec_by_kiv = -1;
			printf("%d", c.take());
		}, 5s);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.out, "-1");
		EXPECT_EQ(r.err, "console lock refused: semaphore set " + std::to_string(theirs) +
					 " is not root's: owner uid 65534, creator uid 65534\nfail get sem\n");
	}
	EXPECT_EQ(set_id(), theirs);	// left in place
	EXPECT_EQ(value(), 0);
	remove_set();

	// A user under the suite makes none.
	ts::ProcessResult none = take_as_users_test(console_p);
	EXPECT_EQ(none.out, "-1");
	EXPECT_EQ(none.err, "console lock refused: the suite's lock is made by root only (none yet)\nfail get sem\n");
	EXPECT_FALSE(exists());

	// Root makes it 0660; a user can neither take nor wait on it.
	EXPECT_EQ(in_child([] {
		exec_by_kiv = -1;
		return take_and_give();
	}), "00");
	struct semid_ds ds;
	ASSERT_EQ(semctl(set_id(), 0, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.sem_perm.uid, 0u);
	EXPECT_EQ(ds.sem_perm.cuid, 0u);
	EXPECT_EQ(ds.sem_perm.mode & 0777, 0660u);
	for (int (*take)() : {console_p, console_p_nowait}) {
		ts::ProcessResult r = take_as_users_test(take);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.out, "-1");
		EXPECT_EQ(r.err, "console lock refused: the suite's lock is root's (semget: Permission denied)\nfail get sem\n");
	}
	EXPECT_EQ(value(), 1);

	// Root's set made outside the suite (0666) is not used by a test of the
	// suite: root makes a fresh one, 0660.
	remove_set();
	EXPECT_EQ(in_child(take_and_give), "00");
	int open_set = set_id();
	ASSERT_EQ(semctl(open_set, 0, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
	EXPECT_EQ(in_child([] {
		exec_by_kiv = -1;
		return take_and_give();
	}), "00");
	EXPECT_NE(set_id(), open_set);
	ASSERT_EQ(semctl(set_id(), 0, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.sem_perm.mode & 0777, 0660u);
	EXPECT_EQ(ds.sem_perm.gid, 0u);

	// Made by a root test running with another group: that group stays the
	// set's creator group, which the kernel lets in as the set's group, so
	// the set is root's alone; that group's user neither takes nor waits.
	remove_set();
	EXPECT_EQ(in_child([] {
		exec_by_kiv = -1;
		if (setegid(kNobody) != 0)
			return std::string("setegid failed");
		return take_and_give();
	}), "00");
	ASSERT_EQ(semctl(set_id(), 0, IPC_STAT, &ds), 0);
	EXPECT_EQ(ds.sem_perm.cgid, kNobody);
	EXPECT_EQ(ds.sem_perm.gid, 0u);
	EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
	ts::ProcessResult group_member = ts::run_in_child([&] {
		if (!become_nobody())
			_exit(2);
		struct sembuf take = {0, -1, IPC_NOWAIT};
		printf("%d", semop(semget(key_, 0, 0), &take, 1));
	}, 5s);
	EXPECT_EQ(group_member.out, "-1");
	EXPECT_EQ(value(), 1);
	EXPECT_EQ(in_child([] {
		exec_by_kiv = -1;
		return take_and_give();
	}), "00");
}

// A set of root's that a user could operate on is not trusted under the
// suite, even when that user holds it: root removes it and takes a fresh one
// at once; a test of the suite that is not root refuses it.
TEST_F(ConsoleLock, UnderTheSuiteASetOthersCouldAlterIsNeverWaitedOn)
{
	ASSERT_EQ(geteuid(), 0u) << "the cases run as root and as user 65534";
	// Made by root stand-alone, 0666.
	EXPECT_EQ(in_child([] { return std::to_string(init_console_sem()); }), "0");
	int open_set = set_id();
	ASSERT_GE(open_set, 0);

	// A user takes it with a plain semop and keeps it.
	Child user([this](int release_fd) {
		if (!become_nobody())
			return 2;
		struct sembuf take = {0, -1, SEM_UNDO};
		if (semop(semget(key_, 0, 0), &take, 1) != 0)
			return 3;
		Child::wait_for_release(release_fd);
		return 0;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));

	// A user's test under the suite refuses it.
	ts::ProcessResult theirs = take_as_users_test(console_p);
	EXPECT_FALSE(theirs.timed_out);
	EXPECT_EQ(theirs.out, "-1");
	EXPECT_EQ(theirs.err, "console lock refused: semaphore set " + std::to_string(open_set) +
				      " is open to others (mode 666)\nfail get sem\n");
	EXPECT_EQ(set_id(), open_set);

	// Root's test under the suite does not wait for the user.
	ts::ProcessResult root = ts::run_in_child([&] {
		exec_by_kiv = -1;
		int took = console_p();
		struct semid_ds ds;
		bool old_gone = semctl(open_set, 0, IPC_STAT, &ds) != 0;
		bool closed = semctl(console_sem, 0, IPC_STAT, &ds) == 0 && (ds.sem_perm.mode & 0777) == 0660 &&
			      ds.sem_perm.gid == 0;
		printf("%d%s%s", took, old_gone ? " old set gone" : " old set kept",
		       closed ? " new set 0660" : " new set open");
	}, 5s);
	EXPECT_FALSE(root.timed_out);
	EXPECT_EQ(root.out, "0 old set gone new set 0660");
	EXPECT_EQ(root.err, "");
	EXPECT_NE(set_id(), open_set);
	EXPECT_EQ(value(), 1);

	user.release();
	EXPECT_EQ(user.wait(), 0);
	EXPECT_EQ(value(), 1);
}

}  // namespace

namespace {

// A give by a process that does not hold the lock changes nothing: the lock
// still lets one process in at a time.
TEST_F(ConsoleLock, GiveWithoutHoldingChangesNothing)
{
	EXPECT_EQ(in_child([this] {
			  int attached = init_console_sem();
			  int first = console_v();
			  int second = console_v();
			  return std::to_string(attached) + " " + std::to_string(first) + " " +
				 std::to_string(second) + " value " + std::to_string(value());
		  }),
		  "0 -1 -1 value 1");

	Child holder([](int release_fd) {
		if (console_p() != 0)
			return 1;
		Child::wait_for_release(release_fd);
		return console_v() == 0 ? 0 : 2;
	});
	ASSERT_TRUE(ts::wait_until([&] { return value() == 0; }));
	EXPECT_EQ(in_child([] {
			  int gave = console_v();
			  int took = console_p_nowait();
			  return std::to_string(gave) + " " + std::to_string(took);
		  }),
		  "-1 -1");
	EXPECT_EQ(value(), 0);
	holder.release();
	EXPECT_EQ(holder.wait(), 0);
	EXPECT_EQ(value(), 1);
}

// The lock is the process's: a take while it holds it, from the same thread
// or another, returns at once and counts; the give that matches the first
// take hands it back. A child forked meanwhile holds nothing.
TEST_F(ConsoleLock, TakingAgainWhileHeldCountsAndReturnsAtOnce)
{
	ts::ProcessResult r = ts::run_in_child([&] {
		std::string s = std::to_string(console_p());
		s += " " + std::to_string(console_p());
		s += " " + std::to_string(console_p_nowait());
		int from_thread = -2;
		std::thread other([&] { from_thread = console_p(); });
		other.join();
		s += " " + std::to_string(from_thread);
		ts::ProcessResult forked = ts::run_in_child([] {
			printf("%d %d", console_p_nowait(), console_v());
		}, 5s);
		s += " | child " + forked.out + " |";
		for (int i = 0; i < 4; i++) {
			int gave = console_v();
			s += " " + std::to_string(gave) + ":" + std::to_string(value());
		}
		s += " " + std::to_string(console_v());
		fputs(s.c_str(), stdout);
	}, 10s);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, "0 0 0 0 | child -1 -1 | 0:0 0:0 0:0 0:1 -1");
	EXPECT_EQ(value(), 1);
}

}  // namespace
