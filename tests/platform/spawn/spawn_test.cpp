#include "platform/spawn/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

SpawnRequest shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return SpawnRequest{"/bin/sh", {"sh", "-c", std::move(script)}, std::move(env), {}, StdinMode::null,
                      SessionMode::inherit};
}

ChildOutcome run(const SpawnRequest& request, const DrainLimits& limits = {}) {
  SystemProcessSpawner spawner;
  auto outcome = run_to_completion(spawner, request, limits);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
  return outcome ? std::move(*outcome) : ChildOutcome{};
}

TEST(SpawnTest, CapturesBothStreamsAndTheExitCode) {
  auto outcome = run(shell("printf 'out\\n'; printf err >&2; exit 3"));
  EXPECT_EQ(outcome.status, (ExitStatus{ExitStatus::Kind::exited, 3}));
  EXPECT_EQ(outcome.out.bytes, "out\n");
  EXPECT_EQ(outcome.err.bytes, "err");
  EXPECT_FALSE(outcome.deadline_expired);
}

TEST(SpawnTest, TheChildSeesExactlyTheGivenEnvironmentAndDirectory) {
  testing::TempDir dir;
  SpawnRequest request{"/usr/bin/env", {"env"}, {"ALPHA=1", "BETA=two words"}, {}, StdinMode::null, {}};
  EXPECT_EQ(run(request).out.bytes, "ALPHA=1\nBETA=two words\n");

  SpawnRequest pwd{"/bin/pwd", {"pwd", "-P"}, {}, fs::canonical(dir.path()).string(), StdinMode::null, {}};
  EXPECT_EQ(run(pwd).out.bytes, fs::canonical(dir.path()).string() + "\n");
}

TEST(SpawnTest, TheChildGetsNoDescriptorBeyondItsStandardStreams) {
  // ls opens the listed directory itself, as one more descriptor.
  auto outcome = run(SpawnRequest{"/bin/ls", {"ls", "/proc/self/fd"}, {}, {}, StdinMode::null, {}});
  std::istringstream lines(outcome.out.bytes);
  std::set<std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    fds.insert(line);
  }
  EXPECT_LE(fds.size(), 4u) << outcome.out.bytes;
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_TRUE(fds.contains(fd)) << outcome.out.bytes;
  }
}

TEST(SpawnTest, AHeldChildDoesNothingUntilReleasedAndDiesUnreleased) {
  testing::TempDir dir;
  auto marker = dir.path() / "marker";
  SystemProcessSpawner spawner;
  {
    auto child = spawner.spawn_held(shell("echo ran > '" + marker.string() + "'"));
    ASSERT_TRUE(child.has_value());
    EXPECT_GT((*child)->pid(), 0);
  }  // dropped while held: killed and reaped before exec
  EXPECT_FALSE(fs::exists(marker));

  auto child = spawner.spawn_held(shell("echo ran > '" + marker.string() + "'"));
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE((*child)->release().has_value());
  auto outcome = (*child)->wait_and_drain({});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.success());
  EXPECT_TRUE(fs::exists(marker));
}

TEST(SpawnTest, FailuresBeforeExecAreReportedAtRelease) {
  SystemProcessSpawner spawner;
  testing::TempDir dir;
  std::string plain = dir.write("plain", "data\n").string();
  struct Case {
    std::string name;
    SpawnRequest request;
    std::string message;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/program", {"program"}, {}, {}, StdinMode::null, {}},
       "No such file or directory"},
      {"missing working directory", {"/bin/true", {"true"}, {}, "/nonexistent/dir", StdinMode::null, {}},
       "cannot change to the working directory: No such file or directory"},
      {"not executable", {plain, {"plain"}, {}, {}, StdinMode::null, {}}, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawner.spawn_held(c.request);
    ASSERT_TRUE(child.has_value());
    auto released = (*child)->release();
    ASSERT_FALSE(released.has_value());
    EXPECT_EQ(released.error().message, c.message);
  }
}

TEST(SpawnTest, RelativeProgramsAndEmptyArgvAreRefused) {
  SystemProcessSpawner spawner;
  EXPECT_FALSE(spawner.spawn_held({"true", {"true"}, {}, {}, StdinMode::null, {}}).has_value());
  EXPECT_FALSE(spawner.spawn_held({"/bin/true", {}, {}, {}, StdinMode::null, {}}).has_value());
}

TEST(SpawnTest, TextsHoldingNulAreRefusedInsteadOfCutShort) {
  using namespace std::string_literals;
  struct Case {
    std::string_view name;
    SpawnRequest request;
  };
  const Case cases[] = {
      {"argument", {"/bin/echo", {"echo", "a\0b"s}, {}, {}, StdinMode::null, {}}},
      {"program", {"/bin/echo\0x"s, {"echo"}, {}, {}, StdinMode::null, {}}},
      {"environment", {"/bin/echo", {"echo"}, {"A=1\0B=2"s}, {}, StdinMode::null, {}}},
      {"directory", {"/bin/echo", {"echo"}, {}, "/\0tmp"s, StdinMode::null, {}}},
  };
  SystemProcessSpawner spawner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = spawner.spawn_held(c.request);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().error_number, EINVAL);
  }
}

TEST(SpawnTest, AChildKilledBySignalIsReportedAsSuch) {
  auto outcome = run(shell("kill -KILL $$"));
  EXPECT_EQ(outcome.status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  EXPECT_EQ(outcome.status.exit_code(), -9);
  EXPECT_FALSE(outcome.status.success());
}

TEST(SpawnTest, SignalsIgnoredByTheParentAreDefaultAgainInTheChild) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  auto outcome = run(shell("kill -TERM $$; exit 0"));
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(outcome.status, (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
}

TEST(SpawnTest, LargeOutputOnBothStreamsIsDrainedWithoutStalling) {
  // Each stream writes far more than a pipe buffer, interleaved.
  auto outcome = run(shell("i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero; "
                           "head -c 16384 /dev/zero >&2; i=$((i+1)); done"));
  EXPECT_TRUE(outcome.status.success());
  EXPECT_EQ(outcome.out.bytes.size(), 1u << 20);
  EXPECT_EQ(outcome.err.bytes.size(), 1u << 20);
}

TEST(SpawnTest, CapsKeepTheFirstBytesAndCountTheRest) {
  DrainLimits limits;
  limits.stdout_cap = 4;
  limits.stderr_cap = 0;
  auto outcome = run(shell("printf 0123456789; printf abc >&2"), limits);
  EXPECT_EQ(outcome.out.bytes, "0123");
  EXPECT_EQ(outcome.out.observed, 10u);
  EXPECT_EQ(outcome.err.bytes, "");
  EXPECT_EQ(outcome.err.observed, 3u);
}

TEST(SpawnTest, TheDeadlineKillsTheChildAndItsGroup) {
  DrainLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  SpawnRequest request = shell("sleep 30 & wait");
  request.session = SessionMode::own_session;
  auto outcome = run(request, limits);
  EXPECT_TRUE(outcome.deadline_expired);
  EXPECT_EQ(outcome.status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
}

}  // namespace
}  // namespace zorbek::platform
