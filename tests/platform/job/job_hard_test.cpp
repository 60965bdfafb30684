// The cgroup backends on real processes. Each test first makes sure a group
// can be created here and skips otherwise.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/job/job.hpp"
#include "platform/job/job_internal.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_CGROUP()                                                         \
  const auto& placement = probe_cgroup_placement();                              \
  if (!placement) {                                                              \
    GTEST_SKIP() << "no cgroup with memory and pids limits can be created here"; \
  }

std::shared_ptr<RunJob> make_run(const CgroupPlacement& placement) {
  auto run = create_cgroup_run_job(placement);
  EXPECT_TRUE(run) << (run ? "" : resource_error_text(run.error()));
  return run ? *run : nullptr;
}

struct Started {
  std::unique_ptr<ProcessJob> job;
  std::unique_ptr<HeldProcess> child;
};

Started start(RunJob& run, const std::string& script, JobLimits limits) {
  Started started;
  auto job = run.create_process_job(limits);
  EXPECT_TRUE(job) << (job ? "" : resource_error_text(job.error()));
  if (!job) {
    return started;
  }
  started.job = std::move(*job);
  SpawnRequest request{"/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, {}, StdinMode::null, {}};
  started.job->prepare(request);
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(request);
  EXPECT_TRUE(child);
  if (!child) {
    return started;
  }
  started.child = std::move(*child);
  auto attached = started.job->attach(started.child->pid());
  EXPECT_TRUE(attached) << (attached ? "" : resource_error_text(attached.error()));
  EXPECT_TRUE(started.child->release());
  return started;
}

// A killed member leaves its group only once the kernel has run its exit,
// which under load can outlast one termination's own wait: terminates again
// until the group is empty, as the run's quiescence wait does.
bool terminated_empty(ProcessJob& job) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto empty = job.terminate();
    if (!empty || *empty || std::chrono::steady_clock::now() >= until) {
      return empty && *empty;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool all_gone(const std::vector<std::string>& dirs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    bool any = false;
    for (const auto& dir : dirs) {
      any = any || fs::exists(dir);
    }
    if (!any) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(CgroupJobTest, LimitsAreWrittenAndAnOrdinaryExitStaysAnExit) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->mechanism(), placement->mechanism);
  auto started = start(*run, "exit 7", JobLimits{64u << 20, 32});
  ASSERT_TRUE(started.child);
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status.exit_code(), 7);
  EXPECT_EQ(started.job->classify(), LimitHit::none);
  EXPECT_EQ(started.job->terminate(), true);
  EXPECT_EQ(started.job->query_empty(), true);
}

// The groups of each hierarchy that `pid` is in, as /proc names them: one
// path a line, the hierarchy's prefix left out.
std::vector<std::string> group_paths_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    paths.push_back(line.substr(line.find(':', line.find(':') + 1) + 1));
  }
  return paths;
}

// Whether a child is a member of every group of its test once attached, and
// before it is released: a termination from then on sees it. Where the
// child moves itself in, it is in before the spawn hands it over.
TEST(CgroupJobTest, AHeldChildIsInEachOfItsGroupsBeforeItIsReleased) {
  REQUIRE_CGROUP();
  for (const ChildIsolation isolation : {ChildIsolation::none, probe_child_isolation()}) {
    SCOPED_TRACE(static_cast<int>(isolation));
    auto made = create_cgroup_run_job(*placement, isolation);
    ASSERT_TRUE(made) << (made ? "" : resource_error_text(made.error()));
    auto job = (*made)->create_process_job(JobLimits{64u << 20, 8});
    ASSERT_TRUE(job);
    SpawnRequest request{"/bin/sh", {"sh", "-c", "exit 5"}, {"PATH=/usr/bin:/bin"}, {}, StdinMode::null, {}};
    (*job)->prepare(request);
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(request);
    ASSERT_TRUE(child);
    // The spawn waits for nothing the child does: its word that it is in its
    // groups does.
    EXPECT_EQ((*child)->settle_within(std::chrono::seconds(20)), true);
    ASSERT_TRUE((*job)->attach((*child)->pid()));
    const std::size_t hierarchies = placement->mechanism == JobMechanism::cgroup_v1 ? 3 : 1;
    // The child is in its test's group "t-<key>" in every hierarchy, and in
    // the leaf below it wherever that group carries a limit (under v1 all
    // but the freezer's).
    const std::size_t limited = placement->mechanism == JobMechanism::cgroup_v1 ? 2 : 1;
    const std::string leaf = "/" + std::string(job_detail::k_test_leaf);
    std::set<std::string> tests_groups;
    std::size_t members = 0;
    std::size_t in_leaves = 0;
    for (auto path : group_paths_of((*child)->pid())) {
      const bool in_leaf = path.ends_with(leaf);
      if (in_leaf) {
        path.resize(path.size() - leaf.size());
      }
      const auto name = path.substr(path.rfind('/') + 1);
      if (name.starts_with("t-")) {
        tests_groups.insert(name);
        ++members;
        in_leaves += in_leaf ? 1 : 0;
      }
    }
    EXPECT_EQ(tests_groups.size(), 1u) << "every hierarchy holds the child in the same test group";
    EXPECT_EQ(in_leaves, limited);
    EXPECT_EQ(members, hierarchies);
    EXPECT_EQ((*job)->query_empty(), false);
    ASSERT_TRUE((*child)->release());
    auto outcome = (*child)->wait_and_drain({});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status.exit_code(), 5);
    EXPECT_EQ((*job)->classify(), LimitHit::none);
  }
}

TEST(CgroupJobTest, AForkBombEndsAtTheProcessLimit) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  auto started = start(*run, "i=0; while [ $i -lt 64 ]; do sleep 1000 >/dev/null 2>&1 & i=$((i+1)); done; exit 0",
                       JobLimits{256u << 20, 16});
  ASSERT_TRUE(started.child);
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(started.job->classify(), LimitHit::processes);
  EXPECT_TRUE(terminated_empty(*started.job));
}

TEST(CgroupJobTest, ThreadsAreNotProcessesButEveryProcessCounts) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  // 100 threads in one process under a limit of 4 processes.
  auto pool =
      start(*run,
            "exec python3 -c \"import threading; go = threading.Event(); ts = [threading.Thread(target=go.wait) "
            "for _ in range(100)]; [t.start() for t in ts]; print(threading.active_count()); go.set(); "
            "[t.join() for t in ts]\"",
            JobLimits{256u << 20, 4});
  ASSERT_TRUE(pool.child);
  auto pooled = pool.child->wait_and_drain({});
  ASSERT_TRUE(pooled);
  EXPECT_TRUE(pooled->status.success()) << pooled->err.bytes;
  EXPECT_EQ(pooled->out.bytes, "101\n");
  EXPECT_EQ(pool.job->process_limit_exceeded(), false);
  EXPECT_EQ(pool.job->classify(), LimitHit::none);
  // Five sleeping processes under the same limit: a poll sees the breach,
  // and the classification remembers it after they are gone.
  auto many = start(*run, "for i in 1 2 3 4 5; do sleep 1000 >/dev/null 2>&1 & done; echo started; exec sleep 1000",
                    JobLimits{256u << 20, 4});
  ASSERT_TRUE(many.child);
  auto pipes = many.child->take_output_pipes();
  ASSERT_TRUE(pipes);
  char line[8] = {};
  ASSERT_EQ(::read(pipes->first.get(), line, 8), 8);
  EXPECT_EQ(many.job->process_limit_exceeded(), true);
  EXPECT_TRUE(terminated_empty(*many.job));
  EXPECT_EQ(many.job->classify(), LimitHit::processes);
}

// Pools of threads far beyond the process limit, as real suites start them
// (300 threads under a limit of 8 processes, 1100 under the default 64): one
// process each, an ordinary exit.
TEST(CgroupJobTest, ThreadPoolsFarLargerThanTheProcessLimitRunToTheirEnd) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  struct Case {
    int threads;
    std::uint32_t max_processes;
  };
  for (const auto& c : {Case{300, 8}, Case{1100, 64}}) {
    SCOPED_TRACE(c.threads);
    auto pool = start(*run,
                      // Daemon threads: a refused thread ends the process at once.
                      fmt::format("exec python3 -c \"import threading; go = threading.Event(); ts = "
                                  "[threading.Thread(target=go.wait, daemon=True) for _ in range({})]; "
                                  "[t.start() for t in ts]; "
                                  "print(threading.active_count()); go.set(); [t.join() for t in ts]\"",
                                  c.threads),
                      JobLimits{512u << 20, c.max_processes});
    ASSERT_TRUE(pool.child);
    auto pooled = pool.child->wait_and_drain({});
    ASSERT_TRUE(pooled);
    EXPECT_TRUE(pooled->status.success()) << pooled->err.bytes;
    EXPECT_EQ(pooled->out.bytes, fmt::format("{}\n", c.threads + 1));
    EXPECT_EQ(pool.job->classify(), LimitHit::none);
    EXPECT_TRUE(terminated_empty(*pool.job));
  }
}

// Threads that reach the kernel's task net, in a process that stays within
// the process limit: the kernel refused the test a task, so its exit no
// longer tells anything about the code under test, and the end is the
// process limit. The net is lowered by hand to reach it with a few threads.
TEST(CgroupJobTest, ThreadsThatTheTaskNetRefusesEndAtTheProcessLimit) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  testing::TempDir dir;
  const auto go = (dir.path() / "go").string();
  // The thread pool starts once `go` exists, counts the threads the kernel
  // refused, and exits 0 all the same.
  auto started = start(*run,
                       fmt::format("exec python3 -c \"import os, threading, time\n"
                                   "while not os.path.exists('{}'): time.sleep(0.01)\n"
                                   "go = threading.Event(); started = []; refused = 0\n"
                                   "for _ in range(32):\n"
                                   "  t = threading.Thread(target=go.wait)\n"
                                   "  try: t.start(); started.append(t)\n"
                                   "  except RuntimeError: refused += 1\n"
                                   "go.set(); [t.join() for t in started]; print(refused)\"",
                                   go),
                       JobLimits{256u << 20, 2});
  ASSERT_TRUE(started.child);
  // The task cap of the test's own group, in the hierarchy that counts tasks.
  std::string pids_max;
  for (const auto& entry : fs::directory_iterator(run->group_directories().back())) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("t-")) {
      pids_max = (entry.path() / "pids.max").string();
    }
  }
  ASSERT_FALSE(pids_max.empty());
  std::ofstream(pids_max) << "8";
  std::ofstream(go).put('x');
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->status.success()) << outcome->err.bytes;
  EXPECT_NE(outcome->out.bytes, "0\n");
  EXPECT_EQ(started.job->process_limit_exceeded(), false);
  EXPECT_EQ(started.job->classify(), LimitHit::processes);
  EXPECT_TRUE(terminated_empty(*started.job));
}

// One group polled again and again, as a running test is: every poll sees
// the processes there are now, not those an earlier poll saw.
TEST(CgroupJobTest, EveryPollCountsTheProcessesOfThatMoment) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  testing::TempDir dir;
  const auto more = (dir.path() / "more").string();
  const auto fewer = (dir.path() / "fewer").string();
  // One shell, then five sleepers besides it, then the shell alone again;
  // each state is announced on standard output once it holds.
  auto started = start(*run,
                       fmt::format("echo 1; while [ ! -e {0} ]; do sleep 0.01; done; "
                                   "for i in 1 2 3 4 5; do sleep 1000 >/dev/null 2>&1 & p=\"$p $!\"; done; echo 2; "
                                   "while [ ! -e {1} ]; do sleep 0.01; done; kill $p; wait; echo 3; "
                                   "exec sleep 1000",
                                   more, fewer),
                       JobLimits{256u << 20, 4});
  ASSERT_TRUE(started.child);
  auto pipes = started.child->take_output_pipes();
  ASSERT_TRUE(pipes);
  const auto state = [&] {
    char line[2] = {};
    EXPECT_EQ(::read(pipes->first.get(), line, 2), 2);
    return line[0];
  };
  ASSERT_EQ(state(), '1');
  EXPECT_EQ(started.job->process_limit_exceeded(), false);
  EXPECT_EQ(started.job->process_limit_exceeded(), false);
  std::ofstream(more).put('x');
  ASSERT_EQ(state(), '2');
  EXPECT_EQ(started.job->process_limit_exceeded(), true);
  std::ofstream(fewer).put('x');
  ASSERT_EQ(state(), '3');
  EXPECT_EQ(started.job->process_limit_exceeded(), false);
  EXPECT_TRUE(terminated_empty(*started.job));
  // The breach a poll saw is still the classification.
  EXPECT_EQ(started.job->classify(), LimitHit::processes);
}

TEST(CgroupJobTest, TouchingMoreThanTheMemoryLimitEndsOutOfMemory) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  // 256 MiB of written bytes under a 64 MiB limit.
  auto started = start(*run, "exec python3 -c \"b = b'x' * (256 << 20)\"", JobLimits{64u << 20, 64});
  ASSERT_TRUE(started.child);
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->status.success());
  EXPECT_EQ(started.job->classify(), LimitHit::memory);
}

// A limit below what the test's group holds before anything runs in it (the
// kernel's own memory for the group it runs in) still makes its groups, and
// leaves it no page: whatever it starts ends out of memory.
TEST(CgroupJobTest, ALimitBelowTheGroupsOwnMemoryEndsOutOfMemory) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  for (const std::uint64_t bytes : {std::uint64_t{1}, std::uint64_t{4096}}) {
    SCOPED_TRACE(bytes);
    auto job = run->create_process_job(JobLimits{bytes, 8});
    ASSERT_TRUE(job) << (job ? "" : resource_error_text(job.error()));
    SpawnRequest request{"/bin/sh", {"sh", "-c", "exit 0"}, {"PATH=/usr/bin:/bin"}, {}, StdinMode::null, {}};
    (*job)->prepare(request);
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(request);
    ASSERT_TRUE(child);
    ASSERT_TRUE((*job)->attach((*child)->pid()));
    // The release itself may fail: the child may be killed before it execs.
    std::ignore = (*child)->release();
    auto outcome = (*child)->wait_and_drain({});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->status.success());
    EXPECT_EQ((*job)->classify(), LimitHit::memory);
    EXPECT_TRUE(terminated_empty(**job));
  }
}

TEST(CgroupJobTest, ADoubleForkedNewSessionGrandchildIsKilledToo) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  auto started =
      start(*run, "setsid sleep 1000 >/dev/null 2>&1 < /dev/null & echo $!; exit 0", JobLimits{64u << 20, 32});
  ASSERT_TRUE(started.child);
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  pid_t grandchild = std::stoi(outcome->out.bytes);
  EXPECT_EQ(started.job->query_empty(), false);
  EXPECT_TRUE(terminated_empty(*started.job));
  EXPECT_TRUE(zorbek::testing::process_gone(grandchild));
}

TEST(CgroupJobTest, TerminatingTheRunKillsEveryTreeRemovesTheGroupsAndCloses) {
  REQUIRE_CGROUP();
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  auto dirs = run->group_directories();
  ASSERT_EQ(dirs.size(), placement->parents.size());
  auto first = start(*run, "exec sleep 1000", JobLimits{64u << 20, 32});
  auto second = start(*run, "sleep 1000 & exec sleep 1000", JobLimits{64u << 20, 32});
  ASSERT_TRUE(first.child && second.child);
  ASSERT_TRUE(run->terminate());
  EXPECT_TRUE(run->terminate());
  for (auto* started : {&first, &second}) {
    auto outcome = started->child->wait_and_drain({});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  }
  for (const auto& dir : dirs) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  auto refused = run->create_process_job(JobLimits{1u << 20, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::BackendClosed);
}

// The run's termination while its tests' groups are being removed, as when
// a stop lands while tests end: a group that goes from under the
// termination's walk holds nothing, and the termination succeeds.
TEST(CgroupJobTest, TheRunEndsWhileItsTestsGroupsAreRemoved) {
  REQUIRE_CGROUP();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto run = make_run(*placement);
    ASSERT_TRUE(run);
    std::vector<std::unique_ptr<ProcessJob>> jobs;
    for (int i = 0; i < 8; ++i) {
      auto job = run->create_process_job(JobLimits{64u << 20, 8});
      ASSERT_TRUE(job) << resource_error_text(job.error());
      jobs.push_back(std::move(*job));
    }
    std::thread remover([&jobs] { jobs.clear(); });
    auto terminated = run->terminate();
    remover.join();
    ASSERT_TRUE(terminated) << resource_error_text(terminated.error());
    EXPECT_TRUE(all_gone(run->group_directories()));
  }
}

// Under v1 a run holds an empty group of its own frozen from its start to
// its end, so that the kernel's freezer stays switched on and no kill of a
// test switches it on and off again: the group holds nothing, stays frozen
// through a kill, and goes with the run.
TEST(CgroupJobTest, AV1RunKeepsAnEmptyFrozenGroupThatGoesWithIt) {
  REQUIRE_CGROUP();
  if (placement->mechanism != JobMechanism::cgroup_v1) {
    GTEST_SKIP() << "only the v1 freezer has the switch";
  }
  auto run = make_run(*placement);
  ASSERT_TRUE(run);
  const auto dirs = run->group_directories();
  const auto keeper = job_detail::join_path(dirs[0], "frozen-keeper");
  auto frozen = [&] {
    auto state = job_detail::read_file(job_detail::join_path(keeper, "freezer.state"), "read freezer.state");
    auto members = job_detail::read_procs(keeper);
    return state && state->starts_with("FROZEN") && members && members->empty();
  };
  EXPECT_TRUE(frozen());
  auto started = start(*run, "sleep 1000 & exec sleep 1000", JobLimits{64u << 20, 32});
  ASSERT_TRUE(started.child);
  EXPECT_TRUE(terminated_empty(*started.job));
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  EXPECT_TRUE(frozen());
  started.job.reset();
  EXPECT_TRUE(run->terminate());
  EXPECT_TRUE(all_gone(dirs));
}

// A test that froze a group above its own (the run's, through the first
// hierarchy's freezer, as the same user can without namespaces) holds its
// processes where no signal ends them: each end of it thaws what was frozen
// and still kills them, and the run's groups go.
TEST(CgroupJobTest, ATestThatFrozeItsRunsGroupIsStillEndedAndItsGroupsRemoved) {
  REQUIRE_CGROUP();
  const std::string freeze_file = placement->mechanism == JobMechanism::cgroup_v1 ? "freezer.state" : "cgroup.freeze";
  const std::string frozen = placement->mechanism == JobMechanism::cgroup_v1 ? "FROZEN" : "1";
  for (const bool by_the_run : {false, true}) {
    SCOPED_TRACE(by_the_run ? "the run's termination" : "the test's own termination");
    auto run = make_run(*placement);
    ASSERT_TRUE(run);
    const auto dirs = run->group_directories();
    auto started = start(*run, "sleep 1000 & exec sleep 1000", JobLimits{64u << 20, 32});
    ASSERT_TRUE(started.child);
    ASSERT_TRUE(job_detail::write_file(job_detail::join_path(dirs[0], freeze_file), frozen, "freeze"));
    if (by_the_run) {
      EXPECT_TRUE(run->terminate());
    } else {
      EXPECT_TRUE(terminated_empty(*started.job));
    }
    auto outcome = started.child->wait_and_drain({});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
    started.job.reset();
    EXPECT_TRUE(run->terminate());
    EXPECT_TRUE(all_gone(dirs));
  }
}

TEST(CgroupJobTest, StaleRunGroupsOfDeadOwnersAreRemovedAndLiveOnesKept) {
  REQUIRE_CGROUP();
  auto live = make_run(*placement);
  ASSERT_TRUE(live);
  // A dead run's groups in every hierarchy, and (where there are several
  // hierarchies) a removal that stopped half way: the group is gone from the
  // first hierarchy, through which runs are killed, and left in the others.
  for (const std::size_t first_present : {std::size_t{0}, std::size_t{1}}) {
    if (first_present >= placement->parents.size()) {
      continue;
    }
    SCOPED_TRACE(first_present);
    // Our own pid with a start time that is not ours: an owner that is gone.
    auto stale = fmt::format("zorbek-run-{}-1-abcdef1{}", ::getpid(), first_present);
    for (std::size_t i = first_present; i < placement->parents.size(); ++i) {
      const auto group = job_detail::join_path(placement->parents[i], stale);
      ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(job_detail::join_path(group, "t-x").c_str(), 0755), 0);
    }
    // Another run's start-up may sweep it first, so only the outcome counts.
    remove_stale_run_groups(*placement);
    for (const auto& parent : placement->parents) {
      EXPECT_FALSE(fs::exists(job_detail::join_path(parent, stale))) << parent;
    }
  }
  for (const auto& dir : live->group_directories()) {
    EXPECT_TRUE(fs::exists(dir));
  }
}

// With the run's isolation each test's first process is an init of ours:
// the test's processes are counted without it, and none of them outlives the
// test, wherever in the cgroup tree it moved itself.
#define REQUIRE_ISOLATED_CGROUP()                                       \
  REQUIRE_CGROUP();                                                     \
  const ChildIsolation isolation = probe_child_isolation();             \
  if (isolation == ChildIsolation::none) {                              \
    GTEST_SKIP() << "namespaces cannot be made here";                   \
  }                                                                     \
  auto made = create_cgroup_run_job(*placement, isolation);             \
  ASSERT_TRUE(made) << (made ? "" : resource_error_text(made.error())); \
  auto run = *made

TEST(IsolatedCgroupJobTest, TheInitIsNoneOfTheTestsProcesses) {
  REQUIRE_ISOLATED_CGROUP();
  EXPECT_EQ(run->isolation(), isolation);
  struct Case {
    int sleepers;  // beside the shell, which becomes one more
    bool exceeded;
  };
  for (const auto& c : {Case{3, false}, Case{4, true}}) {
    SCOPED_TRACE(c.sleepers);
    auto started = start(*run,
                         fmt::format("i=0; while [ $i -lt {} ]; do sleep 1000 >/dev/null 2>&1 & i=$((i+1)); done; "
                                     "echo started; exec sleep 1000",
                                     c.sleepers),
                         JobLimits{256u << 20, 4});
    ASSERT_TRUE(started.child);
    auto pipes = started.child->take_output_pipes();
    ASSERT_TRUE(pipes);
    char line[8] = {};
    ASSERT_EQ(::read(pipes->first.get(), line, 8), 8);
    EXPECT_EQ(started.job->process_limit_exceeded(), c.exceeded);
    EXPECT_TRUE(terminated_empty(*started.job));
  }
}

TEST(IsolatedCgroupJobTest, AProcessThatLeftItsGroupEndsWithItsTest) {
  REQUIRE_ISOLATED_CGROUP();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may move a process into the run's group here";
  }
  testing::TempDir dir;
  const auto moved = (dir.path() / "moved").string();
  std::string into;
  for (const auto& group : run->group_directories()) {
    into += " " + job_detail::join_path(group, "cgroup.procs");
  }
  // A grandchild in a session of its own moves itself out of its test's
  // group into the run's, where ending the test's group does not reach it.
  auto started = start(*run,
                       fmt::format("setsid sh -c 'for f in{0}; do echo $$ > $f; done; touch {1}; exec sleep 1000' "
                                   "</dev/null >/dev/null 2>&1 & while [ ! -e {1} ]; do sleep 0.01; done; exit 3",
                                   into, moved),
                       JobLimits{256u << 20, 32});
  ASSERT_TRUE(started.child);
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::exited, 3}));
  // The init's end is seen once its namespace is empty.
  auto left = job_detail::read_procs(run->group_directories()[0]);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->size() << " left in the run's group";
  EXPECT_TRUE(terminated_empty(*started.job));
}

// Whether a group of the run other than the v1 keeper is frozen: the test's
// own freeze has taken.
bool a_test_group_is_frozen(const RunJob& run) {
  const auto top = run.group_directories()[0];
  for (const auto& group : job_detail::groups_depth_first(top)) {
    if (group == top || group.ends_with("/frozen-keeper")) {
      continue;
    }
    if (run.mechanism() == JobMechanism::cgroup_v1) {
      auto state = job_detail::read_file(job_detail::join_path(group, "freezer.state"), "read freezer.state");
      if (state && state->starts_with("FROZEN")) {
        return true;
      }
    } else {
      auto events = job_detail::read_file(job_detail::join_path(group, "cgroup.events"), "read cgroup.events");
      if (events && job_detail::keyed_counter(*events, "frozen", "cgroup.events") == 1) {
        return true;
      }
    }
  }
  return false;
}

// A test that makes a user, mount and cgroup namespace of its own may mount
// the cgroup file systems anew, rooted at the group it runs in, and write
// what it finds there, as the group's owner. Whatever it writes, its memory
// limit still ends it out of memory, and a test that froze what it reached
// is still ended and its groups removed.
TEST(CgroupJobTest, ATestInNamespacesOfItsOwnCannotLiftItsLimits) {
  REQUIRE_CGROUP();
  const bool v1 = placement->mechanism == JobMechanism::cgroup_v1;
  struct Case {
    const char* name;
    const char* v1_mount;  // the options of a v1 mount
    const char* v1_writes;
    const char* v2_writes;
    bool freezes;
  };
  const Case cases[] = {
      {"raises its memory limit", "memory",
       "echo 1073741824 > \"$m/memory.memsw.limit_in_bytes\"; echo 1073741824 > \"$m/memory.limit_in_bytes\"",
       "echo max > \"$m/memory.swap.max\"; echo max > \"$m/memory.max\"", false},
      {"turns the OOM killer off", "memory", "echo 1 > \"$m/memory.oom_control\"",
       "echo 0 > \"$m/memory.oom.group\"; echo max > \"$m/memory.max\"", false},
      {"grows in a group it made below its own", "memory",
       "mkdir \"$m/deeper\" && echo $$ > \"$m/deeper/cgroup.procs\"",
       "mkdir \"$m/deeper\" && echo $$ > \"$m/deeper/cgroup.procs\"", false},
      {"freezes itself", "freezer", "echo FROZEN > \"$m/freezer.state\"", "echo 1 > \"$m/cgroup.freeze\"", true},
  };
  auto made = create_cgroup_run_job(*placement, probe_child_isolation());
  ASSERT_TRUE(made) << (made ? "" : resource_error_text(made.error()));
  auto run = *made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto point = dir.path() / "cgroup";
    fs::create_directory(point);
    dir.write("grow.py", "b = b'x' * (256 << 20)\n");
    // 77: the namespaces or the mount cannot be made here.
    dir.write("inner.sh", fmt::format("m=\"$1\"\n"
                                      "{} 2>/dev/null || exit 77\n"
                                      "touch \"$2/written\"\n"
                                      "{{ {}; }} 2>/dev/null\n"
                                      "{}\n",
                                      v1 ? fmt::format("mount -t cgroup -o {} none \"$m\"", c.v1_mount)
                                         : std::string("mount -t cgroup2 none \"$m\""),
                                      v1 ? c.v1_writes : c.v2_writes,
                                      c.freezes ? "exec sleep 1000"
                                                : fmt::format("exec timeout -s KILL 20 python3 {}",
                                                              (dir.path() / "grow.py").string())));
    auto started = start(*run,
                         fmt::format("unshare -UrmC true 2>/dev/null || exit 77; exec unshare -UrmC sh {} {} {}",
                                     (dir.path() / "inner.sh").string(), point.string(), dir.path().string()),
                         JobLimits{64u << 20, 32});
    ASSERT_TRUE(started.child);
    const auto ended = [&] {
      auto status = started.child->peek_exit();
      return status && status->has_value();
    };
    if (c.freezes) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!fs::exists(dir.path() / "written") && !ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      while (!a_test_group_is_frozen(*run) && !ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended()) {
        EXPECT_TRUE(a_test_group_is_frozen(*run));
        EXPECT_TRUE(terminated_empty(*started.job));
      }
    }
    auto outcome = started.child->wait_and_drain({});
    ASSERT_TRUE(outcome);
    if (outcome->status == ExitStatus{ExitStatus::Kind::exited, 77}) {
      GTEST_SKIP() << "a user, mount and cgroup namespace with a cgroup mount cannot be made here";
    }
    ASSERT_TRUE(fs::exists(dir.path() / "written")) << outcome->err.bytes;
    if (c.freezes) {
      EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
    } else {
      EXPECT_FALSE(outcome->status.success());
      EXPECT_EQ(started.job->classify(), LimitHit::memory);
      EXPECT_TRUE(terminated_empty(*started.job));
    }
  }
}

// The task net, lowered by hand to reach it with a few threads, holds too
// against a test that raises the pids.max it finds through a mount of its
// own namespaces: the threads it is refused end it at the process limit.
TEST(CgroupJobTest, ATestInNamespacesOfItsOwnCannotLiftItsTaskNet) {
  REQUIRE_CGROUP();
  auto made = create_cgroup_run_job(*placement, probe_child_isolation());
  ASSERT_TRUE(made) << (made ? "" : resource_error_text(made.error()));
  auto run = *made;
  testing::TempDir dir;
  const auto point = dir.path() / "cgroup";
  fs::create_directory(point);
  const auto go = (dir.path() / "go").string();
  dir.write("lift.sh",
            fmt::format("{} 2>/dev/null || exit 77\necho max > \"$1/pids.max\"\n",
                        placement->mechanism == JobMechanism::cgroup_v1 ? "mount -t cgroup -o pids none \"$1\""
                                                                        : "mount -t cgroup2 none \"$1\""));
  auto started = start(*run,
                       fmt::format("while [ ! -e {} ]; do sleep 0.01; done; "
                                   "unshare -UrmC true 2>/dev/null || exit 77; "
                                   "unshare -UrmC sh {} {} || exit 77; "
                                   "exec python3 -c \"import threading\n"
                                   "go = threading.Event(); started = []; refused = 0\n"
                                   "for _ in range(32):\n"
                                   "  t = threading.Thread(target=go.wait)\n"
                                   "  try: t.start(); started.append(t)\n"
                                   "  except RuntimeError: refused += 1\n"
                                   "go.set(); [t.join() for t in started]; print(refused)\"",
                                   go, (dir.path() / "lift.sh").string(), point.string()),
                       JobLimits{256u << 20, 2});
  ASSERT_TRUE(started.child);
  std::string pids_max;
  for (const auto& entry : fs::directory_iterator(run->group_directories().back())) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("t-")) {
      pids_max = (entry.path() / "pids.max").string();
    }
  }
  ASSERT_FALSE(pids_max.empty());
  std::ofstream(pids_max) << "8";
  std::ofstream(go).put('x');
  auto outcome = started.child->wait_and_drain({});
  ASSERT_TRUE(outcome);
  if (outcome->status == ExitStatus{ExitStatus::Kind::exited, 77}) {
    GTEST_SKIP() << "a user, mount and cgroup namespace with a cgroup mount cannot be made here";
  }
  EXPECT_TRUE(outcome->status.success()) << outcome->err.bytes;
  EXPECT_NE(outcome->out.bytes, "0\n");
  EXPECT_EQ(started.job->classify(), LimitHit::processes);
  EXPECT_TRUE(terminated_empty(*started.job));
}

// A run killed with SIGKILL leaves its test process to the sentinel, which
// kills it whichever backend contained it (and removes a cgroup's groups);
// a sentinel that was killed first has been replaced before the test process
// started.
TEST(RunSentinelTest, KillingTheProgramLeavesNoTestProcessAndNoGroup) {
  for (const bool portable : {true, false}) {
    for (const bool kill_sentinel : {false, true}) {
      SCOPED_TRACE(portable ? "portable" : "cgroup");
      SCOPED_TRACE(kill_sentinel ? "sentinel killed first" : "sentinel kept");
      if (!portable && !probe_cgroup_placement()) {
        continue;  // no cgroup can be made here: the portable case still ran
      }
      testing::TempDir dir;
      auto info = (dir.path() / "info").string();
      SystemProcessSpawner spawner;
      std::vector<std::string> argv{"helper", info};
      if (portable) {
        argv.emplace_back("portable");
      }
      if (kill_sentinel) {
        argv.emplace_back("kill-sentinel");
      }
      auto helper = spawner.spawn_held(
          SpawnRequest{ZORBEK_JOB_RUN_HELPER, argv, {}, {}, StdinMode::null, SessionMode::own_session});
      ASSERT_TRUE(helper);
      ASSERT_TRUE((*helper)->release());
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!fs::exists(info) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(info));
      std::ifstream in(info);
      pid_t test_process = 0;
      in >> test_process;
      std::vector<std::string> dirs;
      for (std::string line; in >> line;) {
        dirs.push_back(line);
      }
      EXPECT_EQ(dirs.empty(), portable);
      ASSERT_TRUE((*helper)->send_signal(SIGKILL, SignalTarget::process));
      auto outcome = (*helper)->wait_and_drain({});
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
      EXPECT_TRUE(zorbek::testing::process_gone(test_process));
      EXPECT_TRUE(all_gone(dirs));
    }
  }
}

}  // namespace
}  // namespace zorbek::platform
