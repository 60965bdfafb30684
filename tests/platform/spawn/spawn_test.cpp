#include "platform/spawn/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/fd/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

SpawnRequest shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return SpawnRequest{"/bin/sh",           {"sh", "-c", std::move(script)}, std::move(env), {}, StdinMode::null,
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

// The "VmSize:" of a /proc/<pid>/status, in KiB; -1 when it cannot be read.
long virtual_size_kib(const std::string& status_path) {
  std::ifstream in(status_path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) {
      return std::stol(line.substr(7));
    }
  }
  return -1;
}

// A held child waits in a small program of its own, not in a copy of the
// parent: while it is held the parent's writes copy none of its pages, and a
// memory limit that kills the child then can take nothing of the parent.
TEST(SpawnTest, AHeldChildWaitsInAProgramOfItsOwnNotInACopyOfTheParent) {
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(SpawnRequest{"/bin/true", {"true"}, {}, {}, StdinMode::null, {}});
  ASSERT_TRUE(child.has_value());
  const auto proc = "/proc/" + std::to_string((*child)->pid());
  std::error_code ignored;
  EXPECT_NE(fs::read_symlink(proc + "/exe", ignored), fs::read_symlink("/proc/self/exe"));
  const long held_size = virtual_size_kib(proc + "/status");
  EXPECT_GT(held_size, 0);
  EXPECT_LT(held_size, 1024) << "KiB of address space while held";
  ASSERT_TRUE((*child)->release().has_value());
  auto outcome = (*child)->wait_and_drain({});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.success());
}

TEST(SpawnTest, FailuresBeforeExecAreReportedAtRelease) {
  SystemProcessSpawner spawner;
  testing::TempDir dir;
  std::string plain = dir.write("plain", "data\n").string();
  const auto script = [&](std::string_view name, std::string_view text) {
    auto path = dir.write(name, text);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  // Scripts whose "#!" interpreter is missing: the kernel's ENOENT is about
  // the interpreter, named as the kernel reads it (blanks before it skipped,
  // its arguments left out, a CR of a CRLF line kept), not about the script,
  // which is there.
  std::string missing = script("missing", "#!/nonexistent/interpreter -u\nbody\n");
  std::string crlf = script("crlf", "#! \t/nonexistent/python3\r\nbody\r\n");
  // A group's file the child cannot write "0" to: it gives up before the
  // test program, whose marker would show it ran.
  const UniqueFd read_only(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  SpawnRequest unenterable = shell("touch " + (dir.path() / "ran").string());
  unenterable.entered_groups = {read_only.get()};
  struct Case {
    std::string name;
    SpawnRequest request;
    SpawnError expected;
  };
  const Case cases[] = {
      {"missing program",
       {"/nonexistent/program", {"program"}, {}, {}, StdinMode::null, {}},
       {ENOENT, "No such file or directory", true}},
      {"missing working directory",
       {"/bin/true", {"true"}, {}, "/nonexistent/dir", StdinMode::null, {}},
       {ENOENT, "cannot change to the working directory: No such file or directory", false}},
      {"a script whose interpreter is missing",
       {missing, {"missing"}, {}, {}, StdinMode::null, {}},
       {ENOENT, "bad interpreter /nonexistent/interpreter: No such file or directory", true,
        "/nonexistent/interpreter"}},
      {"a script of CRLF lines",
       {crlf, {"crlf"}, {}, {}, StdinMode::null, {}},
       {ENOENT, "bad interpreter /nonexistent/python3\r: No such file or directory", true, "/nonexistent/python3\r"}},
      {"not executable", {plain, {"plain"}, {}, {}, StdinMode::null, {}}, {EACCES, "Permission denied", true}},
      {"a directory for a program", {"/", {"root"}, {}, {}, StdinMode::null, {}}, {EACCES, "Permission denied", true}},
      {"a group it cannot enter",
       unenterable,
       {EBADF, "cannot enter the test's control group: Bad file descriptor", false}},
      {"a limit the kernel refuses",
       {"/bin/true", {"true"}, {}, {}, StdinMode::null, {}, -1, {ChildResourceLimit{RLIM_NLIMITS, 1}}},
       {EINVAL, "cannot set a resource limit: Invalid argument", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawner.spawn_held(c.request);
    ASSERT_TRUE(child.has_value());
    auto released = (*child)->release();
    ASSERT_FALSE(released.has_value());
    EXPECT_EQ(released.error(), c.expected) << released.error().message;
    auto status = (*child)->wait_and_drain({});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, (ExitStatus{ExitStatus::Kind::exited, 127}));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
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
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  auto outcome = run(shell("kill -TERM $$; exit 0"));
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(outcome.status, (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
}

volatile sig_atomic_t g_parent_handler_ran = 0;

// A held child shares the parent's memory until it execs: a handler of the
// parent run there would act on the parent's state. A signal that reaches the
// held child takes its default action instead, and the spawning thread keeps
// its own signal mask.
TEST(SpawnTest, AHeldChildRunsNoHandlerOfTheParentAndLeavesItsMaskAlone) {
  struct sigaction handler {
  }, old{};
  handler.sa_handler = [](int) { g_parent_handler_ran = 1; };
  ::sigaction(SIGUSR1, &handler, &old);
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);

  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(SpawnRequest{"/bin/true", {"true"}, {}, {}, StdinMode::null, {}});
  ASSERT_TRUE(child.has_value());
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0);

  ASSERT_TRUE((*child)->send_signal(SIGUSR1, SignalTarget::process).has_value());
  pollfd exit_watch{(*child)->exit_descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&exit_watch, 1, 60'000), 1);
  std::ignore = (*child)->release();  // too late: the child has ended
  auto status = (*child)->try_reap();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, (ExitStatus{ExitStatus::Kind::signaled, SIGUSR1}));
  EXPECT_EQ(g_parent_handler_ran, 0);
}

TEST(SpawnTest, LargeOutputOnBothStreamsIsDrainedWithoutStalling) {
  // Each stream writes far more than a pipe buffer, interleaved.
  auto outcome =
      run(shell("i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero; "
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

// While it lives, orphaned descendants of the test are handed to the test
// process instead of init, so the test can reap them and see how they ended.
class ChildSubreaper {
 public:
  ChildSubreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  ~ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, previous_); }
  ChildSubreaper(const ChildSubreaper&) = delete;
  ChildSubreaper& operator=(const ChildSubreaper&) = delete;

 private:
  int previous_ = 0;
};

constexpr auto k_patience = std::chrono::seconds(10);

// The pid a shell wrote to `file` (with a final newline), once it is there.
pid_t pid_written_to(const fs::path& file) {
  auto until = std::chrono::steady_clock::now() + k_patience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.ends_with('\n')) {
      return static_cast<pid_t>(std::stol(text));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no pid written to " << file;
  return -1;
}

// Reaps `pid`, an orphan handed to us as subreaper, once it has ended; empty
// when it is still running (or was never ours) after a bounded wait.
std::optional<int> reap_orphan(pid_t pid, std::chrono::milliseconds patience = k_patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A shell in its own session that starts a grandchild (not holding the
// child's pipes), writes the grandchild's pid to `pid_file` and waits for it.
SpawnRequest shell_with_grandchild(const fs::path& pid_file) {
  SpawnRequest request = shell("sleep 30 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; wait");
  request.session = SessionMode::own_session;
  return request;
}

TEST(SpawnTest, TheDeadlineKillsTheChildAndItsGroup) {
  ChildSubreaper subreaper;
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell_with_grandchild(pid_file));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->release().has_value());
  pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);

  DrainLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto outcome = (*child)->wait_and_drain(limits);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->deadline_expired);
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));

  // The grandchild was killed by the group kill, not left running: reaped
  // here, it is gone, and no zombie of it remains.
  auto status = reap_orphan(grandchild);
  ASSERT_TRUE(status.has_value()) << "the grandchild outlived the deadline";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_TRUE(process_is_gone(grandchild));
}

// A parent killed while its child is still held (between the fork and the
// release) must not leave that child waiting forever with every descriptor
// it inherited.
TEST(SpawnTest, AHeldChildDiesWithAParentKilledBeforeTheRelease) {
  ChildSubreaper subreaper;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  UniqueFd report_read(report[0]);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(shell("sleep 60"));
    const pid_t held = child ? (*child)->pid() : -1;
    (void)!::write(report[1], &held, sizeof held);
    for (;;) {
      ::pause();
    }
  }
  ::close(report[1]);
  pid_t held = -1;
  ASSERT_EQ(::read(report_read.get(), &held, sizeof held), static_cast<ssize_t>(sizeof held));
  ASSERT_GT(held, 0);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int owner_status = 0;
  ASSERT_EQ(::waitpid(owner, &owner_status, 0), owner);

  // The orphan comes to us as subreaper; it must end without being released.
  auto status = reap_orphan(held, std::chrono::seconds(30));
  if (!status) {
    ::kill(held, SIGKILL);
    (void)reap_orphan(held);
  }
  ASSERT_TRUE(status.has_value()) << "the held child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 127));
}

TEST(SpawnTest, SignallingTheProcessAloneSparesItsGroup) {
  ChildSubreaper subreaper;
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell_with_grandchild(pid_file));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->release().has_value());
  pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);

  ASSERT_TRUE((*child)->send_signal(SIGKILL, SignalTarget::process).has_value());
  auto outcome = (*child)->wait_and_drain({});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  EXPECT_FALSE(reap_orphan(grandchild, std::chrono::milliseconds(100)).has_value()) << "the grandchild was killed";

  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(reap_orphan(grandchild).has_value());
}

// Signals as the kernel sends them, except the first one to a group: it fails
// with `error`, or with `error` 0 it is swallowed (reported sent, never
// delivered), as if the child were stuck where a kill cannot reach.
class FirstGroupSignalGoesWrong final : public ChildSignals {
 public:
  explicit FirstGroupSignalGoesWrong(int error) : error_(error) {}
  std::expected<void, int> signal_process(int pidfd, int signal) override {
    return system_.signal_process(pidfd, signal);
  }
  std::expected<void, int> signal_group(pid_t group, int signal) override {
    if (gone_wrong_) {
      return system_.signal_group(group, signal);
    }
    gone_wrong_ = true;
    if (error_ != 0) {
      return std::unexpected(error_);
    }
    return {};
  }

 private:
  SystemChildSignals system_;
  int error_;
  bool gone_wrong_ = false;
};

TEST(SpawnTest, AKillThatFailsOrDoesNotEndTheChildAtTheDeadlineIsAnError) {
  struct Case {
    std::string name;
    int signal_error;
    SpawnError expected;
  };
  const Case cases[] = {
      {"the kill fails", EPERM, {EPERM, "cannot signal child: Operation not permitted"}},
      {"the child outlives the kill grace", 0, {ETIMEDOUT, "child did not end within 100 ms of being killed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemProcessSpawner spawner(std::make_shared<FirstGroupSignalGoesWrong>(c.signal_error));
    SpawnRequest request = shell("sleep 30");
    request.session = SessionMode::own_session;
    auto child = spawner.spawn_held(request);
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    ASSERT_TRUE((*child)->release().has_value());
    DrainLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    limits.kill_grace = std::chrono::milliseconds(100);
    auto outcome = (*child)->wait_and_drain(limits);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.expected);
    EXPECT_FALSE(process_is_gone(pid)) << "still ours to kill and reap";
    child->reset();
    EXPECT_TRUE(process_is_gone(pid)) << "the owner's end kills and reaps it";
  }
}

TEST(SpawnTest, ChildrenDumpNoCoreAndSetTheRequestedLimits) {
  SpawnRequest request = shell("ulimit -c; ulimit -d");
  request.resource_limits.push_back(ChildResourceLimit{RLIMIT_DATA, 512u << 20});
  EXPECT_EQ(run(request).out.bytes, "0\n524288\n");
}

TEST(SpawnTest, StandardInputCanBeADescriptorOfTheCaller) {
  auto pipe = make_cloexec_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::write(pipe->write.get(), "fed", 3), 3);
  pipe->write.close();
  SpawnRequest request = shell("cat");
  request.stdin_mode = StdinMode::descriptor;
  request.stdin_descriptor = pipe->read.get();
  EXPECT_EQ(run(request).out.bytes, "fed");
  request.stdin_descriptor = -1;
  SystemProcessSpawner spawner;
  EXPECT_FALSE(spawner.spawn_held(request).has_value());
}

// Whether the process whose /proc/<pid>/syscall is `path` waits in a sleep
// call.
bool sleeping(const std::string& path) {
  std::ifstream in(path);
  long number = -1;
  in >> number;
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) {
    return true;
  }
#endif
  return number == SYS_clock_nanosleep;
}

// Children started at the same moment from several threads: none may hold a
// descriptor of another (a leaked pipe end keeps a drain waiting for an
// unrelated child).
TEST(SpawnTest, ChildrenStartedTogetherHoldOnlyTheirOwnStreams) {
  constexpr int k_children = 8;
  SystemProcessSpawner spawner;
  std::vector<std::unique_ptr<HeldProcess>> children(k_children);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_children; ++i) {
    threads.emplace_back([&, i] {
      auto child = spawner.spawn_held(SpawnRequest{"/bin/sleep", {"sleep", "30"}, {}, {}, StdinMode::null, {}});
      if (child && (*child)->release()) {
        children[static_cast<std::size_t>(i)] = std::move(*child);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (auto& child : children) {
    ASSERT_TRUE(child);
    auto fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
    auto comm = "/proc/" + std::to_string(child->pid()) + "/comm";
    auto syscall = "/proc/" + std::to_string(child->pid()) + "/syscall";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string name;
    // The program's name changes at exec, before its dynamic loader has
    // opened and closed the libraries (libc.so.6 is descriptor 3 meanwhile):
    // the descriptors are looked at once it sleeps.
    while (!(name == "sleep\n" && sleeping(syscall)) && std::chrono::steady_clock::now() < until) {
      std::ifstream in(comm);
      name.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(name, "sleep\n");
    ASSERT_TRUE(sleeping(syscall));
    std::set<std::string> fds;
    std::string links;
    for (const auto& entry : fs::directory_iterator(fd_dir)) {
      fds.insert(entry.path().filename().string());
      std::error_code ignored;
      links += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ignored).string() + "\n";
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << links;
  }
  children.clear();  // killed and reaped
}

// Our children that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    zombies += state == 'Z' && parent == ::getpid() ? 1 : 0;
  }
  return zombies;
}

TEST(SpawnTest, ManySpawnsLeaveNoZombie) {
  // A hundred keep the suite quick, also under the sanitizers.
  for (int i = 0; i < 100; ++i) {
    auto outcome = run(SpawnRequest{"/bin/true", {"true"}, {}, {}, StdinMode::null, {}});
    ASSERT_TRUE(outcome.status.success());
  }
  SystemProcessSpawner spawner;
  for (int i = 0; i < 20; ++i) {
    // Dropped unreleased, and dropped released but never waited for.
    auto held = spawner.spawn_held(SpawnRequest{"/bin/true", {"true"}, {}, {}, StdinMode::null, {}});
    ASSERT_TRUE(held.has_value());
    if (i % 2 == 0) {
      ASSERT_TRUE((*held)->release().has_value());
    }
  }
  EXPECT_EQ(zombie_children(), 0);
}

// A caller that reads the pipes and watches the exit itself.
TEST(SpawnTest, TheOutputAndTheExitCanBeTakenOverByTheCaller) {
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell("echo taken; exit 4"));
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->release());
  auto pipes = (*child)->take_output_pipes();
  ASSERT_TRUE(pipes);
  EXPECT_FALSE((*child)->take_output_pipes());
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipes->first.get(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, "taken\n");

  pollfd exit_watch{(*child)->exit_descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&exit_watch, 1, 60'000), 1);
  // Seen twice without reaping: the pid stays taken meanwhile.
  for (int look = 0; look < 2; ++look) {
    auto seen = (*child)->peek_exit();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, std::optional(ExitStatus{ExitStatus::Kind::exited, 4}));
    EXPECT_FALSE((*child)->reaped());
    EXPECT_EQ(::kill((*child)->pid(), 0), 0);
  }
  auto reaped = (*child)->try_reap();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(*reaped, std::optional(ExitStatus{ExitStatus::Kind::exited, 4}));
  EXPECT_TRUE((*child)->reaped());
  EXPECT_EQ((*child)->exit_descriptor(), -1);
  EXPECT_FALSE((*child)->peek_exit());
}

TEST(SpawnTest, ARunningChildIsNeitherSeenEndedNorReaped) {
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell("exec sleep 1000"));
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->release());
  auto seen = (*child)->peek_exit();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);
  auto reaped = (*child)->try_reap();
  ASSERT_TRUE(reaped);
  EXPECT_FALSE(*reaped);
  EXPECT_FALSE((*child)->reaped());
}

}  // namespace
}  // namespace zorbek::platform
