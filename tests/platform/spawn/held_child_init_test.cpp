// The held-child program as the init of an isolated child's namespaces: it
// passes the program's end on, reaps what is orphaned inside, and ends (and
// with it every process of the namespace) when the program has ended or
// when its spawner has.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/isolation_probe.hpp"
#include "platform/spawn/namespace_release.hpp"
#include "platform/spawn/spawn.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string isolation_name(const ::testing::TestParamInfo<ChildIsolation>& info) {
  return info.param == ChildIsolation::own_namespaces ? "own_namespaces" : "with_user_namespace";
}

// Each isolation this process may give: both for root (a user namespace
// that maps root to itself), only with a user namespace for anyone else.
class HeldChildInit : public ::testing::TestWithParam<ChildIsolation> {
 protected:
  // As the program does at its start: a spawner nobody may trace.
  static void SetUpTestSuite() { ::prctl(PR_SET_DUMPABLE, 0); }
  static void TearDownTestSuite() { ::prctl(PR_SET_DUMPABLE, 1); }

  void SetUp() override {
    const ChildIsolation found = probe_child_isolation();
    if (found == ChildIsolation::none) {
      GTEST_SKIP() << "namespaces cannot be made here";
    }
    if (GetParam() == ChildIsolation::own_namespaces && found != ChildIsolation::own_namespaces) {
      GTEST_SKIP() << "only root is given namespaces without a user namespace";
    }
    token_ = "ZORBEK_INIT_TEST_TOKEN=" + util::random_uuid_v4().value();
  }

  SpawnRequest shell(std::string script) const {
    SpawnRequest request{"/bin/sh",       {"sh", "-c", std::move(script)}, {"PATH=/usr/bin:/bin", token_}, {},
                         StdinMode::null, SessionMode::own_session};
    request.isolation = GetParam();
    return request;
  }

  ChildOutcome run(const SpawnRequest& request) const {
    SystemProcessSpawner spawner;
    auto outcome = run_to_completion(spawner, request);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
    return outcome ? std::move(*outcome) : ChildOutcome{};
  }

  // A file of a process's /proc directory; empty when it cannot be read,
  // as when the process (any of the machine's) ends meanwhile.
  static std::string read_process_file(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n = 0;
    while (file.valid() && (n = ::read(file.get(), buffer.data(), buffer.size())) > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return n < 0 ? std::string() : text;
  }

  // The live processes of this machine whose environment holds the token:
  // what the shells of a test started, seen from outside their namespace.
  std::vector<pid_t> processes_holding_the_token() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::string text = read_process_file(entry.path() / "environ");
      const std::string status = read_process_file(entry.path() / "stat");
      const auto close = status.rfind(')');
      const bool zombie = close == std::string::npos || close + 2 >= status.size() || status[close + 2] == 'Z';
      if (!zombie && text.find(token_ + '\0') != std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  }

  // Whether every process holding the token is gone within `within`.
  bool token_holders_gone(std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!processes_holding_the_token().empty()) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string token_;
};

INSTANTIATE_TEST_SUITE_P(Isolations, HeldChildInit,
                         ::testing::Values(ChildIsolation::own_namespaces, ChildIsolation::with_user_namespace),
                         isolation_name);

TEST_P(HeldChildInit, PassesOnHowAndWhenTheProgramEnded) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"exit 0", {ExitStatus::Kind::exited, 0}},
      {"echo out; echo err >&2; exit 3", {ExitStatus::Kind::exited, 3}},
      {"kill -TERM $$", {ExitStatus::Kind::signaled, SIGTERM}},
      // The init is no part of it: a program killed by SIGKILL ends so.
      {"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}},
      {"sleep 1000 & exit 5", {ExitStatus::Kind::exited, 5}},
      // What a failed exec of the init's child ends with, from the program
      // itself: its own end all the same.
      {"exit 127", {ExitStatus::Kind::exited, 127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto before = std::chrono::steady_clock::now();
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE((*child)->release().has_value());
    EXPECT_FALSE((*child)->ended_at().has_value());
    auto outcome = (*child)->wait_and_drain({});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, c.status);
    auto ended = (*child)->ended_at();
    ASSERT_TRUE(ended.has_value());
    EXPECT_GE(*ended, before);
    EXPECT_LE(*ended, std::chrono::steady_clock::now());
    if (c.script.starts_with("echo")) {
      EXPECT_EQ(outcome->out.bytes, "out\n");
      EXPECT_EQ(outcome->err.bytes, "err\n");
    }
  }
  // What a program leaves behind ends with it.
  EXPECT_TRUE(token_holders_gone(5s));
}

TEST_P(HeldChildInit, ThePeekSeesTheProgramsEndAsTheReapDoes) {
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell("exit 7"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->release().has_value());
  std::optional<ExitStatus> seen;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    auto peeked = (*child)->peek_exit();
    ASSERT_TRUE(peeked.has_value()) << peeked.error().message;
    seen = *peeked;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen, (ExitStatus{ExitStatus::Kind::exited, 7}));
  auto reaped = (*child)->try_reap();
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(*reaped, (ExitStatus{ExitStatus::Kind::exited, 7}));
}

TEST_P(HeldChildInit, TheProgramSeesItsOwnNamespaceAndNothingOutside) {
  // The program is the init's first child; its /proc is its namespace's,
  // where nothing outside (the spawner, say) can be named.
  auto outcome =
      run(shell("echo $$ $PPID; cut -d' ' -f1 /proc/$$/stat; ls /proc | grep -c '^[0-9]*$'; "
                "kill -0 1 && echo init-visible; id -u"));
  std::istringstream lines(outcome.out.bytes);
  std::string ids, self, count, init, uid;
  std::getline(lines, ids);
  std::getline(lines, self);
  std::getline(lines, count);
  std::getline(lines, init);
  std::getline(lines, uid);
  EXPECT_EQ(ids, "2 1") << outcome.out.bytes;
  EXPECT_EQ(self, "2");
  // The init, the shell, cat or ls and grep: a handful, not the machine's.
  EXPECT_LE(std::stoi(count), 5) << outcome.out.bytes;
  EXPECT_EQ(init, "init-visible");
  EXPECT_EQ(uid, std::to_string(::geteuid())) << "the user namespace maps our uid to itself";
}

// What a program sees of the files around its working directory: only
// that directory of everything below the covered one (a snapshot and a
// sibling copy are not there), the directory itself as a mount that cannot
// be renamed, and every control-group file system read-only. Its own files
// stay as they are, outside and in.
TEST_P(HeldChildInit, TheProgramReachesOnlyItsOwnDirectoryOfTheCoveredOne) {
  zorbek::testing::TempDir temp;
  const fs::path covered = temp.path() / "workspaces";
  temp.write("workspaces/run-1/snapshot-1/workspace/app.py", "snapshot\n");
  temp.write("workspaces/run-1/worker-2/workspace/app.py", "other\n");
  temp.write("workspaces/run-1/worker-1/workspace/app.py", "own\n");
  temp.write("outside.txt", "outside\n");
  SpawnRequest request = shell(
      "cat app.py; pwd; ls ../..; cat ../../snapshot-1/workspace/app.py 2>/dev/null || echo no-snapshot; "
      "echo written >> app.py && echo own-written; "
      "cat \"$OUTSIDE\"; mv \"$PWD\" \"$PWD.old\" 2>/dev/null || echo not-renamed; "
      "touch ../x 2>/dev/null || echo parent-read-only; "
      "grep -E ' - cgroup2? ' /proc/self/mountinfo | awk '$6 !~ /^ro/ {print \"writable \" $5}'; "
      "echo done");
  request.working_directory = (covered / "run-1/worker-1/workspace").string();
  request.covered_directory = covered.string();
  request.env.push_back("OUTSIDE=" + (temp.path() / "outside.txt").string());
  const auto outcome = run(request);
  EXPECT_EQ(outcome.out.bytes,
            "own\n" + request.working_directory +
                "\nworker-1\nno-snapshot\nown-written\noutside\nnot-renamed\nparent-read-only\ndone\n")
      << outcome.err.bytes;
  EXPECT_EQ(temp.read("workspaces/run-1/worker-1/workspace/app.py"), "own\nwritten\n");
  EXPECT_EQ(temp.read("workspaces/run-1/snapshot-1/workspace/app.py"), "snapshot\n");
  EXPECT_TRUE(fs::is_directory(covered / "run-1/worker-1/workspace"));

  // Without a covered directory the working directory is still a mount of
  // its own.
  SpawnRequest alone = shell("mv \"$PWD\" \"$PWD.old\" 2>/dev/null || echo not-renamed; ls ..");
  alone.working_directory = (covered / "run-1/worker-2/workspace").string();
  EXPECT_EQ(run(alone).out.bytes, "not-renamed\nworkspace\n");
}

// The probe that picks the isolation tries the whole view: a kernel or
// container that makes the namespaces but refuses the cover (here a filter
// that refuses the mount making the cover read-only, which nothing else
// makes) finds no isolation, so the run falls back instead of failing every
// test at its start. Checked in a child of ours, which alone is filtered.
TEST_P(HeldChildInit, TheProbeFindsNoIsolationWhereTheCoverIsRefused) {
  zorbek::testing::TempDir temp;
  temp.write("workspaces/run-1/worker-1/workspace/app.py", "own\n");
  const std::string copy = (temp.path() / "workspaces/run-1/worker-1/workspace").string();
  const std::string covered = (temp.path() / "workspaces").string();
  ASSERT_TRUE(child_isolation_works(GetParam(), copy, covered));
  EXPECT_FALSE(child_isolation_works(GetParam(), (temp.path() / "missing").string(), ""));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr unsigned int k_cover_read_only = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mount, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_cover_read_only, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(10);
    }
    if (!child_isolation_works(GetParam(), "", "")) {
      ::_exit(11);  // the namespaces alone must still work
    }
    if (child_isolation_works(GetParam(), copy, covered)) {
      ::_exit(12);
    }
    ::_exit(find_child_isolation() == ChildIsolation::none ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_directory(copy));
}

TEST_P(HeldChildInit, OrphansAreReapedWhileTheProgramRuns) {
  // Twenty processes orphaned at once, each ended at once: none is left a
  // zombie once the init has had a moment.
  auto outcome = run(shell(
      "i=0; while [ $i -lt 20 ]; do sh -c 'true & exit 0'; i=$((i+1)); done; sleep 0.5; "
      "z=0; for s in /proc/[0-9]*/stat; do st=$(cut -d' ' -f3 \"$s\" 2>/dev/null); [ \"$st\" = Z ] && z=$((z+1)); "
      "done; echo $z"));
  EXPECT_EQ(outcome.out.bytes, "0\n");
  EXPECT_TRUE(outcome.status.success());
}

TEST_P(HeldChildInit, EverythingLeftInTheNamespaceEndsWithTheProgram) {
  // A grandchild in a session of its own, holding the output open: the
  // drain ends because the namespace's end takes it.
  auto outcome = run(shell("setsid sleep 1000 & echo started"));
  EXPECT_EQ(outcome.out.bytes, "started\n");
  EXPECT_TRUE(token_holders_gone(5s));
}

TEST_P(HeldChildInit, AnExecFailureIsReportedAtReleaseAsBefore) {
  SystemProcessSpawner spawner;
  SpawnRequest missing = shell("");
  missing.program = "/nonexistent/program";
  auto child = spawner.spawn_held(missing);
  ASSERT_TRUE(child.has_value());
  auto released = (*child)->release();
  ASSERT_FALSE(released.has_value());
  EXPECT_TRUE(released.error().at_exec);
  EXPECT_EQ(released.error().error_number, ENOENT);
  EXPECT_EQ(released.error().message, std::strerror(ENOENT));
  // No program ran, so none ended: the init's own exit is all there is.
  auto outcome = (*child)->wait_and_drain({});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::exited, 127}));
  EXPECT_FALSE((*child)->ended_at().has_value());
}

TEST_P(HeldChildInit, TheProgramHoldsItsStreamsAndNothingElse) {
  // Neither the gate, the report pipe nor the lifeline reaches it.
  auto outcome = run(shell("ls /proc/$$/fd"));
  EXPECT_EQ(outcome.out.bytes, "0\n1\n2\n");
}

// The spawner holds each init's mount namespace until the init is reaped,
// and lets go of it then: however many children it ran, it is left holding
// none once it is gone with the inits it made ahead.
TEST_P(HeldChildInit, NoNamespaceIsHeldOnceItsChildIsReaped) {
  auto held_namespaces = [] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = fs::read_symlink(entry.path(), error).string();
      if (target.starts_with("mnt:[")) {
        ++count;
      }
    }
    return count;
  };
  auto spawner = std::make_unique<SystemProcessSpawner>();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(run(shell("exit 0")).status.success());
  }
  {
    // Never released, ended by its destruction.
    auto child = spawner->spawn_held(shell("exit 0"));
    ASSERT_TRUE(child.has_value());
  }
  {
    auto child = spawner->spawn_held(shell("exit 4"));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE((*child)->release().has_value());
    std::optional<ExitStatus> reaped;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!reaped && std::chrono::steady_clock::now() < until) {
      auto tried = (*child)->try_reap();
      ASSERT_TRUE(tried.has_value());
      reaped = *tried;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(reaped, (ExitStatus{ExitStatus::Kind::exited, 4}));
  }
  spawner.reset();
  // They are let go of on a thread of their own, a moment later (the probe
  // of isolation's too); this process opens none otherwise.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (held_namespaces() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(held_namespaces(), 0U);
}

// The hold on an init's mount namespace is asked of its pidfd, and of
// /proc only where that request is unknown (a descriptor that is no pidfd
// refuses it as an older kernel does): both give the init's namespace, never
// ours. A pid that names nothing in /proc still gets it through the pidfd.
TEST_P(HeldChildInit, TheNamespaceHeldIsTheInitsByThePidfdOrByProc) {
  const auto identity = [](const struct stat& info) { return std::pair(info.st_dev, info.st_ino); };
  UniqueFd not_a_pidfd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(not_a_pidfd.valid());
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(shell("exit 0"));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const pid_t pid = (*child)->pid();
  const int pidfd = (*child)->exit_descriptor();
  UniqueFd asked(::ioctl(pidfd, _IO(0xFF, 3), 0));
  if (!asked.valid() && (errno == ENOTTY || errno == EINVAL)) {
    GTEST_SKIP() << "this kernel gives no namespace through a pidfd";
  }
  struct stat init_namespace {};
  struct stat own_namespace {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &init_namespace), 0);
  ASSERT_EQ(::stat("/proc/self/ns/mnt", &own_namespace), 0);
  ASSERT_NE(identity(init_namespace), identity(own_namespace));
  struct Case {
    const char* what;
    pid_t pid;
    int descriptor;
  };
  const std::vector<Case> cases = {
      {"the pidfd", pid, pidfd},
      {"the pidfd, with a pid /proc does not know", 0, pidfd},
      {"/proc, the descriptor refusing the request", pid, not_a_pidfd.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd held = hold_mount_namespace(c.pid, c.descriptor);
    ASSERT_TRUE(held.valid()) << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(::fstat(held.get(), &info), 0);
    EXPECT_EQ(identity(info), identity(init_namespace));
    EXPECT_EQ(::fcntl(held.get(), F_GETFD), FD_CLOEXEC);
  }
}

// While the child runs, its spawner ends (here a process of ours killed
// with SIGKILL): the init reads end of file on its lifeline and ends, and
// the namespace with it.
// The live children of this process that no test holds: inits a spawner
// made ahead.
std::vector<pid_t> our_children() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == self && state != "Z") {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

rlim_t open_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// One spawner, one test after another, each twice so that the second is an
// init made ahead while the first ran: each runs with its own directory,
// arguments, environment, limits and session, and a test that cannot start
// says why as a child made at its spawn does.
TEST_P(HeldChildInit, EveryTestRunsAsItAskedWhetherItsInitWasMadeAheadOrNot) {
  zorbek::testing::TempDir first;
  zorbek::testing::TempDir second;
  struct Case {
    std::string name;
    std::string directory;
    std::vector<std::string> env;
    std::vector<ChildResourceLimit> limits;
    SessionMode session;
    std::string expected_out;  // empty: the release fails with `expected_error`
    std::string expected_error;
  };
  const std::string script =
      "read pid comm state parent group session rest < /proc/self/stat; "
      "echo \"$(pwd) ${ZORBEK_VALUE:-unset} $(ulimit -n) $session $0 $# $1\"";
  const std::vector<Case> cases{
      {"a directory, a value and a limit",
       first.path().string(),
       {"ZORBEK_VALUE=one"},
       {{RLIMIT_NOFILE, 64}},
       SessionMode::own_session,
       first.path().string() + " one 64 1 zero 1 one two\n",
       ""},
      {"another of each",
       second.path().string(),
       {"ZORBEK_VALUE=two"},
       {{RLIMIT_NOFILE, 32}},
       SessionMode::own_session,
       second.path().string() + " two 32 1 zero 1 one two\n",
       ""},
      {"the spawner's session and directory, no value",
       "",
       {},
       {},
       SessionMode::inherit,
       fs::current_path().string() + " unset " + std::to_string(open_file_limit()) + " 0 zero 1 one two\n",
       ""},
      {"a directory that is not there",
       (first.path() / "missing").string(),
       {},
       {},
       SessionMode::own_session,
       "",
       std::string("cannot change to the working directory: ") + std::strerror(ENOENT)},
      {"a limit the kernel refuses",
       "",
       {},
       {{RLIMIT_NOFILE, 1ULL << 40}},
       SessionMode::own_session,
       "",
       std::string("cannot set a resource limit: ") + std::strerror(EPERM)},
      {"a test after those that failed",
       first.path().string(),
       {"ZORBEK_VALUE=three"},
       {},
       SessionMode::own_session,
       "",
       ""},
  };
  SystemProcessSpawner spawner;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(c.name + (round == 0 ? ", first" : ", again"));
      SpawnRequest request = shell(script);
      request.argv.insert(request.argv.end(), {"zero", "one two"});
      request.working_directory = c.directory;
      request.env.insert(request.env.end(), c.env.begin(), c.env.end());
      request.resource_limits = c.limits;
      request.session = c.session;
      auto child = spawner.spawn_held(request);
      ASSERT_TRUE(child.has_value()) << child.error().message;
      auto released = (*child)->release();
      if (!c.expected_error.empty()) {
        ASSERT_FALSE(released.has_value());
        EXPECT_EQ(released.error().message, c.expected_error);
        continue;
      }
      ASSERT_TRUE(released.has_value()) << released.error().message;
      auto outcome = (*child)->wait_and_drain({});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_TRUE(outcome->status.success()) << outcome->err.bytes;
      if (!c.expected_out.empty()) {
        EXPECT_EQ(outcome->out.bytes, c.expected_out);
      } else {
        EXPECT_TRUE(outcome->out.bytes.starts_with(first.path().string() + " three ")) << outcome->out.bytes;
      }
    }
  }
}

// Asked to, the init counts what the program left alive in the namespace
// when it ended (its own end ends them next): a zombie is no process left,
// and the count stops one past what was asked for.
TEST_P(HeldChildInit, TheInitCountsWhatTheProgramLeftAlive) {
  struct Case {
    std::string script;
    std::uint32_t up_to;
    std::optional<std::uint32_t> left;
  };
  const std::vector<Case> cases{
      {"sleep 30 & sleep 30 & sleep 30 & exit 0", 10, 3},
      {"sleep 30 & sleep 30 & sleep 30 & exit 0", 1, 2},
      {"sleep 30 & sleep 30 & sleep 30 & exit 0", 0, std::nullopt},
      {"exit 3", 10, 0},
      // A child of a sleep that never waits stays a zombie.
      {"sh -c 'true & exec sleep 30' & sleep 0.5; exit 0", 10, 1},
  };
  SystemProcessSpawner spawner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " up to " + std::to_string(c.up_to));
    SpawnRequest request = shell(c.script);
    request.count_left_up_to = c.up_to;
    auto child = spawner.spawn_held(request);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE((*child)->release().has_value());
    auto outcome = (*child)->wait_and_drain({});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ((*child)->left_behind(), c.left);
  }
  EXPECT_TRUE(token_holders_gone(5s));
}

// Inits made ahead end with their spawner, and one that ended while it
// waited is passed over.
TEST_P(HeldChildInit, InitsMadeAheadEndWithTheSpawnerAndADeadOneIsPassedOver) {
  auto spawner = std::make_unique<SystemProcessSpawner>();
  auto wait_for_ready_init = [] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::vector<pid_t> found = our_children();
    while (found.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      found = our_children();
    }
    return found;
  };
  auto run_once = [&] {
    auto child = spawner->spawn_held(shell("exit 3"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE((*child)->release().has_value());
    auto outcome = (*child)->wait_and_drain({});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, (ExitStatus{ExitStatus::Kind::exited, 3}));
  };
  run_once();
  std::vector<pid_t> ready = wait_for_ready_init();
  ASSERT_FALSE(ready.empty()) << "no init was made ahead";
  for (const pid_t pid : ready) {
    ::kill(pid, SIGKILL);
  }
  auto still_alive = [&] {
    const std::vector<pid_t> alive = our_children();
    return std::any_of(ready.begin(), ready.end(),
                       [&](pid_t pid) { return std::find(alive.begin(), alive.end(), pid) != alive.end(); });
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (still_alive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  run_once();
  ASSERT_FALSE(wait_for_ready_init().empty()) << "no init was made ahead";
  spawner.reset();
  EXPECT_TRUE(our_children().empty());
}

TEST_P(HeldChildInit, TheSpawnersEndEndsTheInitAndEverythingInside) {
  const int previous = [] {
    int flag = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &flag);
    return flag;
  }();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  UniqueFd report_read(report[0]);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(shell("sleep 1000 & sleep 1000"));
    pid_t init = -1;
    if (child && (*child)->release()) {
      init = (*child)->pid();
    }
    (void)!::write(report[1], &init, sizeof init);
    for (;;) {
      ::pause();
    }
  }
  ::close(report[1]);
  pid_t init = -1;
  ASSERT_EQ(::read(report_read.get(), &init, sizeof init), static_cast<ssize_t>(sizeof init));
  ASSERT_GT(init, 0);
  // Both sleeps run before the owner goes.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (processes_holding_the_token().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  // The init comes to us as subreaper once it has ended.
  bool init_ended = false;
  const auto reap_until = std::chrono::steady_clock::now() + 20s;
  while (!init_ended && std::chrono::steady_clock::now() < reap_until) {
    init_ended = ::waitpid(init, &status, WNOHANG) == init;
    std::this_thread::sleep_for(5ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, previous);
  EXPECT_TRUE(init_ended) << "the init outlived its spawner";
  EXPECT_TRUE(token_holders_gone(5s));
}

// A probe killed on its way (a SIGKILL in a program's first milliseconds)
// leaves its scratch folder outside any root a run manages: the next probe
// removes it, once it is older than any probe lives. Killed here in a child
// of ours that probes without end, once its folder is there.
TEST(IsolationProbe, WhatAKilledProbeLeftIsRemovedByTheNextProbe) {
  zorbek::testing::TempDir tmp;
  auto entries = [&tmp] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      found.push_back(entry.path());
    }
    return found;
  };
  for (int attempt = 0; attempt < 20 && entries().empty(); ++attempt) {
    const pid_t prober = ::fork();
    ASSERT_GE(prober, 0);
    if (prober == 0) {
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      for (;;) {
        std::ignore = find_child_isolation();
      }
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (entries().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ::kill(prober, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(prober, &status, 0), prober);
  }
  const auto left = entries();
  ASSERT_FALSE(left.empty()) << "no kill landed while a probe had its folder";
  const auto long_ago = fs::file_time_type::clock::now() - 10min;
  for (const auto& entry : left) {
    fs::last_write_time(entry, long_ago);
  }
  const char* const tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> kept = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::ignore = find_child_isolation();
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(entries().empty()) << left.front();
}

}  // namespace
}  // namespace zorbek::platform
