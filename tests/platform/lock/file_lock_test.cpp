/*
 * Checks two kinds of exclusion that last as long as a descriptor is open: a lock on a lease file
 * and a barrier known by a uuid. Each is taken, found to be refused to a second taker, and free
 * again once its holder closes it. The barrier is also checked against a holder that is killed and
 * can clean up nothing itself.
 */
#include "platform/lock/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

TEST(FileLock, SecondDescriptionIsBusyUntilTheFirstCloses) {
  testing::TempDir dir;
  dir.write("lease", "x");
  auto root = open_directory_path(real_sys(), dir.path().string());
  ASSERT_TRUE(root);
  // Two separate opens of one file in one process: the lock belongs to the open description, so
  // they compete like two processes would. A read-only descriptor can take it as well.
  auto first = open_file_at(real_sys(), root->get(), "lease", O_RDWR);
  auto second = open_file_at(real_sys(), root->get(), "lease", O_RDONLY);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(try_lock_exclusive(real_sys(), first->get()), LockAttempt::Acquired);
  EXPECT_EQ(try_lock_exclusive(real_sys(), second->get()), LockAttempt::Busy);
  {
    // Closing another descriptor of the same file keeps the lock.
    auto third = open_file_at(real_sys(), root->get(), "lease", O_RDONLY);
    ASSERT_TRUE(third);
  }
  // A classic POSIX record lock would have been dropped when the third descriptor closed.
  EXPECT_EQ(try_lock_exclusive(real_sys(), second->get()), LockAttempt::Busy);
  first->close();
  EXPECT_EQ(try_lock_exclusive(real_sys(), second->get()), LockAttempt::Acquired);
  EXPECT_TRUE(::fcntl(second->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(MutationBarrier, ExistsWhileHeldAndVanishesWithItsProcess) {
  // The pid in the name keeps test processes that run at the same time from meeting each other's
  // barrier.
  const std::string uuid = "6f1c2a4e-0d5b-4a8e-9c3f-" + std::to_string(::getpid()) + "00000";
  ASSERT_EQ(mutation_barrier_exists(uuid), false);
  {
    auto held = create_mutation_barrier(uuid);
    ASSERT_TRUE(held);
    EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(mutation_barrier_exists(uuid), true);
    auto again = create_mutation_barrier(uuid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "managed-root mutation barrier already exists");
    EXPECT_TRUE(again.error().is_os(EEXIST));
  }
  EXPECT_EQ(mutation_barrier_exists(uuid), false);

  // A child that holds the barrier and is killed leaves nothing behind.
  auto ready = make_cloexec_pipe();
  ASSERT_TRUE(ready);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto barrier = create_mutation_barrier(uuid);
    const char byte = barrier ? 'y' : 'n';
    (void)!::write(ready->write.get(), &byte, 1);
    for (;;) {
      ::pause();
    }
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  ready->write.close();
  char byte = 0;
  ASSERT_EQ(::read(ready->read.get(), &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(mutation_barrier_exists(uuid), true);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child has been waited for, its descriptors are closed, so the check below cannot come
  // too early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mutation_barrier_exists(uuid), false);
}

}  // namespace
}  // namespace zorbek::platform
