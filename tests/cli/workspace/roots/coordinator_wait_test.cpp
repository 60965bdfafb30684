// The waits for the coordinator's locks on a virtual retry clock: where each
// gives up, with which text, after how many pauses, and what it leaves held.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/workspace/roots/coordinator.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "platform/fd/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_retry_clock.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Checks how long the waits for the coordinator's in-process mutex and its file lock go on, and
// what they report. Each test sets up a managed root in a temporary directory or passes its own
// try function, holds one lock level from outside, and runs the wait on a clock it controls.
// Pauses recorded by that clock stand for elapsed time, and its after_pause hook frees the
// blocking lock at a chosen pause. Results are flattened to "ok" or the error text, so one string
// comparison covers both success and the exact failure.
template <typename T>
std::string outcome(const std::expected<T, WorkspaceError>& result) {
  return result ? std::string("ok") : workspace_error_message(result.error());
}

// Holds a mutex on a thread of its own until released.
class HeldElsewhere {
 public:
  // Returns only after the new thread has signalled that it owns the mutex, so a wait started next
  // is sure to find it taken. A separate thread is needed because a std::timed_mutex belongs to
  // the thread that locked it, and that thread may not try it again.
  explicit HeldElsewhere(std::timed_mutex& mutex) {
    std::promise<void> held;
    auto taken = held.get_future();
    thread_ = std::thread([&mutex, held = std::move(held), released = release_.get_future()]() mutable {
      std::unique_lock lock(mutex);
      held.set_value();
      // The lock lives until this wait ends and the lambda returns, so joining the thread
      // guarantees that the mutex has been unlocked.
      released.wait();
    });
    taken.wait();
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  ~HeldElsewhere() { release(); }
  // Returns once the mutex is free again.
  void release() {
    // Makes a second call do nothing: the destructor also runs after an explicit release, and
    // setting the promise twice would throw.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// The coordinator's whole-file lock taken through an open file description
// of its own, as another process would hold it.
class ForeignFileLock {
 public:
  // flock locks belong to the open file description, so this separate open conflicts with the
  // coordinator's own lock even inside one process. Without O_CREAT the file must already exist,
  // so the root is bootstrapped first.
  explicit ForeignFileLock(const fs::path& coordinator) : fd_(::open(coordinator.c_str(), O_RDWR | O_CLOEXEC)) {}
  // LOCK_NB turns a conflict into false. A blocking call would hang the test, whose own thread may
  // hold the other lock.
  [[nodiscard]] bool lock() { return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }
  // The descriptor stays open, so the same object can lock again later to probe whether the file
  // is free.
  void unlock() { ::flock(fd_.get(), LOCK_UN); }

 private:
  platform::UniqueFd fd_;
};

// Members are destroyed in reverse order, so the managed root goes before the directory it lives
// in.
struct Root {
  testing::TempDir parent;
  std::optional<ManagedRoot> managed;
  fs::path coordinator() const { return fs::canonical(parent.path()) / "zorbek-workspaces-v1/.zorbek-coordinator"; }
};

std::unique_ptr<Root> bootstrapped() {
  auto root = std::make_unique<Root>();
  auto managed = bootstrap_managed_root(root->parent.path().string());
  EXPECT_TRUE(managed) << outcome(managed);
  root->managed.emplace(std::move(*managed));
  return root;
}

TEST(CoordinatorWait, EachTryIsJudgedAgainstTheDeadlineAndABusyOneAgainstTheNext) {
  constexpr int k_never = 0;
  struct Case {
    std::string name;
    milliseconds budget;  // deadline after the start
    // The counter is incremented before the comparison, so the first try is 1 and k_never, being
    // 0, never matches.
    int taken_at;         // the try that takes the lock, from 1; k_never: none
    std::string expected;
    int tries;
  };
  const std::string expired = "wait lock failed for p: managed-root bootstrap deadline exceeded";
  const std::string busy = "wait lock failed for p: lock is busy";
  // Tries begin at 0, 5, 10, ... ms; after a busy try the wait goes on only
  // while the next try would begin before the deadline.
  const std::vector<Case> cases = {
      {"a deadline already reached makes no try", milliseconds(0), 1, expired, 0},
      {"a deadline one pause away allows one try", milliseconds(5), k_never, busy, 1},
      {"a deadline between two tries", milliseconds(12), k_never, busy, 3},
      {"a deadline on a try's start is not waited for", milliseconds(15), k_never, busy, 3},
      {"a deadline just past a try's start gets that try", milliseconds(16), k_never, busy, 4},
      {"a lock taken at the last try", milliseconds(16), 4, "ok", 4},
      {"a lock taken at once", milliseconds(16), 1, "ok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VirtualRetryClock time;
    int tries = 0;
    // With a 12 ms budget, tries run at 0, 5 and 10 ms; the next would begin at 15 ms, so the wait
    // ends busy after three tries and two pauses.
    auto waited =
        wait_for_coordinator_lock(time.clock(), time.now + c.budget, "wait lock", "p", "lock is busy",
                                  [&]() -> std::expected<bool, WorkspaceError> { return ++tries == c.taken_at; });
    EXPECT_EQ(outcome(waited), c.expected);
    EXPECT_EQ(tries, c.tries);
    // Pauses fall only between tries, hence one fewer than the tries. The max covers the case with
    // no try, where -1 cast to size_t would ask for a huge vector.
    EXPECT_EQ(time.pauses,
              std::vector<nanoseconds>(static_cast<std::size_t>(std::max(c.tries - 1, 0)), k_coordinator_poll));
  }

  testing::VirtualRetryClock time;
  int tries = 0;
  // An error from the try itself ends the wait at once and is passed on unchanged, although the 50
  // ms budget leaves room for more tries.
  auto failed = wait_for_coordinator_lock(time.clock(), time.now + milliseconds(50), "wait lock", "p", "lock is busy",
                                          [&]() -> std::expected<bool, WorkspaceError> {
                                            if (++tries < 2) {
                                              return false;
                                            }
                                            return std::unexpected(workspace_io_error("lock", "p", "locked out"));
                                          });
  EXPECT_EQ(outcome(failed), "lock failed for p: locked out");
  EXPECT_EQ(tries, 2);
}

TEST(CoordinatorWait, ALockHeldByAnotherProcessIsWaitedForUntilTheDeadline) {
  auto root = bootstrapped();
  ForeignFileLock other(root->coordinator());
  ASSERT_TRUE(other.lock());
  testing::VirtualRetryClock time;
  root->managed->clock = time.clock();
  auto late = lock_coordinator(*root->managed, time.now + milliseconds(50));
  EXPECT_EQ(outcome(late),
            "lock coordinator failed for " + root->managed->path + ": coordinator lock deadline exceeded");
  // Ten tries give nine pauses; an eleventh would begin at 50 ms, which is not before the
  // deadline.
  EXPECT_EQ(time.pauses.size(), 9U);  // tries at 0, 5, ..., 45 ms
  // The in-process level kept through each pause is given back with the wait.
  EXPECT_TRUE(root->managed->lock->mutex.try_lock());
  // Undoes the probe above, since the next lock_coordinator call needs this mutex.
  root->managed->lock->mutex.unlock();

  time.pauses.clear();
  // Unlocking during the third pause lets the fourth try, 15 ms into this wait, succeed.
  time.after_pause = [&](std::size_t pauses) {
    if (pauses == 3) {
      other.unlock();
    }
  };
  auto taken = lock_coordinator(*root->managed, time.now + milliseconds(50));
  ASSERT_EQ(outcome(taken), "ok");
  EXPECT_EQ(time.pauses.size(), 3U);
  // A refused probe shows that the file lock is really held, not just reported as taken; after
  // unlock_coordinator the same probe succeeds.
  EXPECT_FALSE(other.lock());
  ASSERT_TRUE(unlock_coordinator(std::move(*taken), root->managed->path));
  EXPECT_TRUE(other.lock());
}

TEST(CoordinatorWait, ALockHeldInThisProcessIsWaitedForUntilTheDeadline) {
  auto root = bootstrapped();
  HeldElsewhere holder(root->managed->lock->mutex);
  testing::VirtualRetryClock time;
  // release joins the holder's thread, so the mutex is free before the fifth try, 20 ms in.
  time.after_pause = [&](std::size_t pauses) {
    if (pauses == 4) {
      holder.release();
    }
  };
  root->managed->clock = time.clock();
  auto taken = lock_coordinator(*root->managed, time.now + milliseconds(50));
  ASSERT_EQ(outcome(taken), "ok");
  EXPECT_EQ(time.pauses.size(), 4U);
  ASSERT_TRUE(unlock_coordinator(std::move(*taken), root->managed->path));

  // The coordinator must be unlocked by now, or this constructor would wait forever for its thread
  // to get the mutex.
  HeldElsewhere again(root->managed->lock->mutex);
  time.pauses.clear();
  time.after_pause = nullptr;
  auto late = lock_coordinator(*root->managed, time.now + milliseconds(12));
  EXPECT_EQ(outcome(late),
            "lock coordinator failed for " + root->managed->path + ": coordinator lock deadline exceeded");
  // Tries at 0, 5 and 10 ms make two pauses; 15 ms lies past the 12 ms deadline.
  EXPECT_EQ(time.pauses.size(), 2U);
}

TEST(CoordinatorWait, ALockTakenAsTheDeadlinePassesIsGivenBackWhole) {
  auto root = bootstrapped();
  const auto start = std::chrono::steady_clock::now();
  int readings = 0;
  // The first reading is before the deadline, every later one past it.
  root->managed->clock = util::RetryClock{[&] { return start + milliseconds(readings++ == 0 ? 0 : 60); },
                                          [](nanoseconds) { ADD_FAILURE() << "the wait paused"; }};
  // The first reading, 0 ms, is within the 50 ms budget and the second, 60 ms, is beyond it, so
  // the call must fail without pausing. The probes below then find both the file and the mutex
  // free.
  auto late = lock_coordinator(*root->managed, start + milliseconds(50));
  EXPECT_EQ(outcome(late),
            "lock coordinator failed for " + root->managed->path + ": managed-root bootstrap deadline exceeded");
  EXPECT_EQ(readings, 2);
  ForeignFileLock other(root->coordinator());
  EXPECT_TRUE(other.lock());
  EXPECT_TRUE(root->managed->lock->mutex.try_lock());
  root->managed->lock->mutex.unlock();
}

TEST(CoordinatorWait, BootstrapWaitsForEachLevelUntilItsOwnDeadline) {
  auto first = bootstrapped();
  const std::string managed = first->managed->path;
  // Tries at 0, 5, ..., 4995 ms of the five seconds bootstrap has.
  constexpr std::size_t k_all_pauses = 999;
  {
    ForeignFileLock other(first->coordinator());
    ASSERT_TRUE(other.lock());
    testing::VirtualRetryClock time;
    auto late = bootstrap_managed_root(first->parent.path().string(), platform::real_sys(), time.clock());
    EXPECT_EQ(outcome(late), "lock coordinator bootstrap failed for " + managed +
                                 "/.zorbek-coordinator: coordinator bootstrap file lock deadline exceeded");
    // 5000 ms in steps of 5 ms gives 1000 tries, with 999 pauses between them.
    EXPECT_EQ(time.pauses.size(), k_all_pauses);

    testing::VirtualRetryClock later;
    // The file is freed in the second pause, so the third try, at 10 ms, takes it.
    later.after_pause = [&](std::size_t pauses) {
      if (pauses == 2) {
        other.unlock();
      }
    };
    auto taken = bootstrap_managed_root(first->parent.path().string(), platform::real_sys(), later.clock());
    EXPECT_EQ(outcome(taken), "ok");
    EXPECT_EQ(later.pauses.size(), 2U);
    EXPECT_TRUE(other.lock());  // bootstrap leaves the file unlocked
  }
  // The mutex comes from the first ManagedRoot, yet it blocks a new bootstrap of the same parent:
  // both share one in-process lock.
  HeldElsewhere holder(first->managed->lock->mutex);
  testing::VirtualRetryClock time;
  auto late = bootstrap_managed_root(first->parent.path().string(), platform::real_sys(), time.clock());
  // This text says "lock" where the earlier one says "file lock", and gives the bare file name
  // instead of the full path, which tells the two levels apart.
  EXPECT_EQ(outcome(late),
            "lock coordinator bootstrap failed for .zorbek-coordinator: coordinator bootstrap lock deadline exceeded");
  EXPECT_EQ(time.pauses.size(), k_all_pauses);
}

}  // namespace
}  // namespace zorbek::cli::workspace
