// The backends' poll loops over a group's member list, run on a virtual
// clock: a plain directory stands for the group, its cgroup.procs for the
// kernel's list, and a zombie child for a member (a zombie is safe to kill).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/job/job_internal.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_retry_clock.hpp"

namespace zorbek::platform {
namespace {

using namespace job_detail;
using std::chrono::nanoseconds;
using Polled = std::expected<bool, ResourceError>;

// A child that has exited and is not reaped until the test ends.
class ZombieMember {
 public:
  // The child exits at once but stays in the process table until the destructor waits for it, so
  // its pid stays taken and a kill sent to it cannot hit another process.
  ZombieMember() : pid_(::fork()) {
    if (pid_ == 0) {
      ::_exit(0);
    }
  }
  ~ZombieMember() {
    // After a failed fork pid_ is -1, and waitpid would take that as a wait for any child of the
    // test.
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would wait for the same pid a second time, when it may already belong to another
  // process.
  ZombieMember(const ZombieMember&) = delete;
  ZombieMember& operator=(const ZombieMember&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

struct PolledGroup {
  testing::TempDir dir;
  ZombieMember member;
  // The directory and the child are members, so both exist before this body writes the child's pid
  // into the list.
  PolledGroup() { list_member(); }
  void list_member() const { dir.write("cgroup.procs", std::to_string(member.pid()) + "\n"); }
  void empty() const { dir.write("cgroup.procs", ""); }
  [[nodiscard]] std::string path() const { return dir.path().string(); }
};

TEST(GroupPollLoops, AnEmptyGroupIsDoneWithoutAPause) {
  PolledGroup group;
  // The list is overwritten with nothing but stays in place, since a missing file would be a read
  // error and not an empty group.
  group.empty();
  testing::VirtualRetryClock time;
  EXPECT_EQ(wait_group_empty(group.path(), time.clock()), Polled(true));
  int freezes = 0;
  auto count = [&]() -> std::expected<void, ResourceError> {
    ++freezes;
    return {};
  };
  // The same counter serves as freeze and as thaw, so a count of 0 shows that neither was called.
  EXPECT_EQ(freeze_kill_loop(group.path(), count, count, time.clock()), Polled(true));
  EXPECT_EQ(freezes, 0);
  EXPECT_TRUE(time.pauses.empty());
}

TEST(GroupPollLoops, AGroupThatStaysFullSpendsTheWholeBudgetOnTheClock) {
  PolledGroup group;
  testing::VirtualRetryClock time;
  const auto start = time.now;
  // Running out of budget is reported as false, not as an error. The virtual clock moves on by the
  // pauses, so the test does not really wait.
  EXPECT_EQ(wait_group_empty(group.path(), time.clock()), Polled(false));
  EXPECT_EQ(time.now - start, k_empty_check_budget);
  EXPECT_EQ(time.pauses,
            std::vector<nanoseconds>(static_cast<std::size_t>(k_empty_check_budget / k_empty_check_interval),
                                     k_empty_check_interval));

  // Each round of the kill loop freezes, kills the frozen members, thaws and
  // pauses; every freeze is thawed again.
  testing::VirtualRetryClock kill_time;
  int freezes = 0;
  int thaws = 0;
  auto freeze = [&]() -> std::expected<void, ResourceError> {
    ++freezes;
    return {};
  };
  auto thaw = [&]() -> std::expected<void, ResourceError> {
    ++thaws;
    return {};
  };
  // Killing the zombie changes nothing and the plain file keeps its pid listed, so the group never
  // looks empty and the loop has to run until the budget is spent.
  EXPECT_EQ(freeze_kill_loop(group.path(), freeze, thaw, kill_time.clock()), Polled(false));
  const auto rounds = static_cast<int>(k_empty_check_budget / k_kill_retry_interval);
  EXPECT_EQ(freezes, rounds);
  EXPECT_EQ(thaws, rounds);
  EXPECT_EQ(kill_time.pauses.size(), static_cast<std::size_t>(rounds));
}

TEST(GroupPollLoops, AGroupThatEmptiesDuringAPauseEndsTheLoop) {
  PolledGroup group;
  testing::VirtualRetryClock time;
  // The hook gets the number of pauses so far. The list is emptied after the third, so the next
  // check finds it empty and no fourth pause follows.
  time.after_pause = [&](std::size_t pauses) {
    if (pauses == 3) {
      group.empty();
    }
  };
  EXPECT_EQ(wait_group_empty(group.path(), time.clock()), Polled(true));
  EXPECT_EQ(time.pauses.size(), 3U);
}

TEST(GroupPollLoops, AFailedFreezeOrThawEndsTheKillLoop) {
  PolledGroup group;
  const ResourceError failure = resource_os_error("freeze cgroup", EACCES);
  auto ok = []() -> std::expected<void, ResourceError> { return {}; };
  auto fail = [&]() -> std::expected<void, ResourceError> { return std::unexpected(failure); };
  int thaws = 0;
  auto counted_thaw = [&]() -> std::expected<void, ResourceError> {
    ++thaws;
    return {};
  };

  testing::VirtualRetryClock time;
  // The freeze fails in the first round, and its error has to come back unchanged instead of being
  // retried until the budget ends.
  auto frozen = freeze_kill_loop(group.path(), fail, counted_thaw, time.clock());
  ASSERT_FALSE(frozen);
  EXPECT_EQ(resource_error_text(frozen.error()), resource_error_text(failure));
  // Nothing was frozen, so nothing is thawed.
  EXPECT_EQ(thaws, 0);

  // Now the freeze succeeds and the thaw fails. That also ends the loop within the first round,
  // before its pause, so the clock shared by both calls has recorded none.
  auto thawed = freeze_kill_loop(group.path(), ok, fail, time.clock());
  ASSERT_FALSE(thawed);
  EXPECT_EQ(resource_error_text(thawed.error()), resource_error_text(failure));
  EXPECT_TRUE(time.pauses.empty());
}

// The directory has no cgroup.procs. That must not pass for an empty group, or a caller would
// believe that all members are gone.
TEST(GroupPollLoops, AnUnreadableMemberListIsAFailure) {
  testing::TempDir dir;
  testing::VirtualRetryClock time;
  auto waited = wait_group_empty(dir.path().string(), time.clock());
  ASSERT_FALSE(waited);
  EXPECT_NE(resource_error_text(waited.error()).find("read cgroup.procs"), std::string::npos);
}

}  // namespace
}  // namespace zorbek::platform
