// The backend-independent parts and the portable backend, which runs on any
// machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/job/job.hpp"
#include "platform/job/job_internal.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

using namespace job_detail;

// What each text is built from depends on the kind: an OS error joins the operation, the system's
// message for the errno and its number, InvalidValue shows the second field, and Unavailable shows
// the fourth alone.
TEST(ResourceErrorTest, TextsOfEveryKind) {
  struct Case {
    ResourceError error;
    std::string text;
  };
  const Case cases[] = {
      {resource_os_error("write pids.max", EACCES), "write pids.max failed: Permission denied (os error 13)"},
      {resource_own_error("terminate run-wide cgroup", "processes remain after kill"),
       "terminate run-wide cgroup failed: processes remain after kill"},
      {ResourceError{ResourceError::Kind::MissingProcessId, {}, 0, {}}, "spawned process did not expose a process id"},
      {ResourceError{ResourceError::Kind::BackendClosed, {}, 0, {}}, "run-wide hard resource backend is closed"},
      {ResourceError{ResourceError::Kind::InvalidValue, "pids.max", 0, {}}, "invalid cgroup value: pids.max"},
      {ResourceError{ResourceError::Kind::Unavailable, {}, 0, "no cgroup"}, "no cgroup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_error_text(c.error), c.text);
  }
}

TEST(CgroupFilesTest, KeyedCountersAreReadExactlyAndAMissingOneIsAnError) {
  std::string events = "low 0\nhigh 7\nmax 9\noom 0\noom_kill 2\noom_group_kill 1\n";
  EXPECT_EQ(keyed_counter(events, "oom_kill", "memory.events"), 2u);
  EXPECT_EQ(keyed_counter(events, "oom", "memory.events"), 0u);
  EXPECT_EQ(keyed_counter(events, "max", "memory.events"), 9u);
  // oom_kill_disable begins with the key asked for and under_oom ends like one, so a match on part
  // of a key would wrongly read 0 here. The error names both the file and the key.
  auto missing = keyed_counter("oom_kill_disable 0\nunder_oom 0\n", "oom_kill", "memory.oom_control");
  ASSERT_FALSE(missing);
  EXPECT_EQ(resource_error_text(missing.error()), "invalid cgroup value: memory.oom_control oom_kill");
  // The key is present but its value is no number, which is an error and not a count of zero.
  EXPECT_FALSE(keyed_counter("max x\n", "max", "pids.events"));
}

TEST(CgroupFilesTest, RunGroupNamesCarryTheirOwner) {
  auto name = new_run_group_name();
  ASSERT_TRUE(name) << resource_error_text(name.error());
  auto owner = parse_run_group_name(*name);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  // A pid can be used again by a later process, so the name also carries the start time, which
  // tells the owner from a successor with the same pid.
  EXPECT_EQ(process_start_time(::getpid()), owner->start_time);
  // In turn: no suffix, a pid that is no number, a suffix of three characters, two foreign
  // prefixes, and pid 0, which names no process.
  for (const char* other : {"zorbek-run-12-34", "zorbek-run-x-34-abcdef12", "zorbek-run-12-34-abc", "t-1",
                            "zorbek-probe-1-2-abcdef12", "zorbek-run-0-1-abcdef12"}) {
    EXPECT_FALSE(parse_run_group_name(other)) << other;
  }
}

TEST(CgroupFilesTest, LimitTexts) {
  // The kernel's task cap is only a net far above any pool of threads: 256
  // tasks per allowed process, at least 16384, "max" from the kernel's pid
  // ceiling on.
  struct Case {
    std::uint32_t max_processes;
    std::uint64_t tasks;
    std::string text;
  };
  // 64 * 256 is exactly the floor of 16384 and 65 * 256 = 16640 is the first value above it. 16384
  // * 256 = 4194304 is still written as a number, one process more gives "max". task_cap itself is
  // not cut off there, and the last row needs its 64-bit result.
  const Case cases[] = {
      {0, 16384, "16384"},         {1, 16384, "16384"},     {8, 16384, "16384"},
      {64, 16384, "16384"},        {65, 16640, "16640"},    {1000, 256000, "256000"},
      {16384, 4194304, "4194304"}, {16385, 4194560, "max"}, {4294967295u, 1099511627520u, "max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_processes);
    EXPECT_EQ(task_cap(c.max_processes), c.tasks);
    EXPECT_EQ(pids_max_text(c.max_processes), c.text);
  }
  // Rounding goes up to whole pages: with 4096-byte pages 1 becomes 4096, while 64 MiB is already
  // a multiple and stays as it is.
  EXPECT_EQ(page_rounded(1), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(page_rounded(64u << 20), 64u << 20);
}

TEST(PortableJobTest, TheGroupIsKilledWhileItsLeaderIsHeldUnreaped) {
  auto run = create_portable_run_job();
  EXPECT_EQ(run->mechanism(), JobMechanism::portable);
  EXPECT_TRUE(run->group_directories().empty());
  auto job = run->create_process_job(JobLimits{256u << 20, 16});
  ASSERT_TRUE(job);
  // The background sleep is in the leader's group; its pid is written to a
  // file once it runs.
  zorbek::testing::TempDir dir;
  auto pid_file = (dir.path() / "pid").string();
  // The argument after the script becomes its $0, here the pid file. The pid is written under
  // another name and then moved, so the file never exists half written. The final exec turns the
  // shell into the leader's own sleep, so no shell is left to end early.
  SpawnRequest request{
      "/bin/sh",
      {"sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 1000",
       pid_file},
      {"PATH=/usr/bin:/bin"},
      {},
      StdinMode::null,
      SessionMode::inherit};
  (*job)->prepare(request);
  // prepare rewrites the request: a session of its own gives the leader a new process group that
  // terminate can signal without reaching the test itself. The memory limit becomes a data limit
  // on the child, and the process limit of 16 adds no entry.
  EXPECT_EQ(request.session, SessionMode::own_session);
  ASSERT_EQ(request.resource_limits.size(), 1u);
  EXPECT_EQ(request.resource_limits[0], (ChildResourceLimit{RLIMIT_DATA, 256u << 20}));
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(request);
  ASSERT_TRUE(child);
  // Attached while still held, so the job knows the leader's pid before the script can start its
  // background sleep.
  ASSERT_TRUE((*job)->attach((*child)->pid()));
  ASSERT_TRUE((*child)->release());
  // The loop also ends when the 20 seconds are over, so whether the file exists is asserted again
  // after it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_EQ((*job)->query_empty(), false);
  // The leader is not waited for until later, so its pid, which is also the group's id, cannot be
  // given to another process while the group is being killed. The result is true all the same: a
  // dead leader that is not yet reaped does not count as a member.
  auto empty = (*job)->terminate();
  ASSERT_TRUE(empty) << resource_error_text(empty.error());
  EXPECT_TRUE(*empty);
  // The SIGKILL came from terminate and not from a limit, so no limit is blamed for it.
  EXPECT_EQ((*job)->classify(), LimitHit::none);
  auto outcome = (*child)->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  auto grandchild = std::stoi(dir.read("pid"));
  EXPECT_TRUE(zorbek::testing::process_gone(grandchild));
  // Ending the job again is harmless and gives the same answer, even now that the leader has been
  // reaped.
  EXPECT_EQ((*job)->terminate(), true);
}

TEST(PortableJobTest, AClosedBackendRefusesNewJobsAndAttaches) {
  auto run = create_portable_run_job();
  // Unlimited memory must leave the request without a data limit, unlike the job in the test
  // above.
  auto job = run->create_process_job(JobLimits{k_memory_unlimited, 16});
  ASSERT_TRUE(job);
  SpawnRequest request{"/bin/true", {"true"}, {}, {}, StdinMode::null, SessionMode::inherit};
  (*job)->prepare(request);
  EXPECT_TRUE(request.resource_limits.empty());
  ASSERT_TRUE(run->terminate());
  auto refused = run->create_process_job(JobLimits{1u << 20, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::BackendClosed);
  // The job was made before the run was closed, yet it refuses too: closing the run reaches the
  // jobs it has already handed out.
  EXPECT_EQ((*job)->attach(::getpid()).error().kind, ResourceError::Kind::BackendClosed);
  // The pid is checked before the closed state, so 0 is reported as a missing process id even on a
  // closed backend.
  EXPECT_EQ((*job)->attach(0).error().kind, ResourceError::Kind::MissingProcessId);
}

TEST(JobFactoryTest, WithoutACgroupOnlyBestEffortIsOffered) {
  auto run = create_run_job(true);
  ASSERT_TRUE(run) << resource_error_text(run.error());
  // Which half runs depends on the machine. Where a cgroup can be used, the run must get the
  // probed mechanism even though best effort was allowed; elsewhere the flag decides between the
  // portable backend and a refusal.
  if (probe_cgroup_placement()) {
    EXPECT_TRUE(job_mechanism_is_hard((*run)->mechanism()));
    EXPECT_EQ(job_mechanism_name((*run)->mechanism()), job_mechanism_name(probe_cgroup_placement()->mechanism));
    EXPECT_TRUE((*run)->terminate());
    return;
  }
  EXPECT_EQ((*run)->mechanism(), JobMechanism::portable);
  auto refused = create_run_job(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::Unavailable);
}

}  // namespace
}  // namespace zorbek::platform
