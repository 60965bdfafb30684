#include "platform/spawn/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/control_group_mounts.hpp"
#include "platform/spawn/held_child_program.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/isolation_probe.hpp"
#include "platform/spawn/namespace_release.hpp"
#include "platform/spawn/raw_syscall.hpp"

extern char** environ;

namespace zorbek::platform {
namespace {

// waitid's idtype for a pidfd (linux/wait.h), not named by every libc header.
constexpr idtype_t k_p_pidfd = static_cast<idtype_t>(3);

SpawnError os_error(std::string_view what, int error_number) {
  std::string message(what);
  if (!message.empty()) {
    message += ": ";
  }
  message += std::strerror(error_number);
  return SpawnError{error_number, std::move(message)};
}

std::string_view stage_text(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::stdin_open: return "cannot open /dev/null for standard input";
    case ChildStage::redirect: return "cannot redirect child output";
    case ChildStage::session: return "cannot start a new session";
    case ChildStage::directory: return "cannot change to the working directory";
    case ChildStage::limits: return "cannot set a resource limit";
    case ChildStage::exec: return "";
    case ChildStage::held_program: return "cannot start the held child program";
    case ChildStage::isolation: return "cannot give the child namespaces of its own";
    case ChildStage::fork: return "cannot start the test process";
    case ChildStage::groups: return "cannot enter the test's control group";
    case ChildStage::started: break;
  }
  return "child setup failed";
}

// The interpreter a "#!" line names, read as the kernel reads it: from the
// file's first 256 bytes, after "#!" and any blanks, up to a blank, a NUL or
// the end of the line. Nothing for a file that is not a readable regular
// file or names none.
std::optional<std::string> script_interpreter(const std::string& path) {
  // Non-blocking: the file may have become a FIFO since the exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::array<char, 256> head;
  ssize_t n;
  do {
    n = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  std::string_view line(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!line.starts_with("#!")) {
    return std::nullopt;
  }
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view blanks = " \t";
  auto start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  line.remove_prefix(start);
  auto name = line.substr(0, line.find_first_of(std::string_view(" \t\0", 3)));
  return std::string(name);
}

// ---- the child, between clone and exec ----------------------------------
//
// The child is started with vfork semantics: until it execs it shares the
// parent's memory (the spawning thread waits meanwhile), but no descriptor
// table and no signal handlers. It never waits in that state: once it has set
// itself up it execs the held-child program (held_child_main.cpp), a process
// of a few pages, which waits on the gate and then execs the test program.
// Forking the parent instead would make every page its threads write while a
// child is held a copy with a cross-CPU TLB flush, and sharing the parent's
// memory while held could not work either: a held child is placed in its
// test's cgroup, and the kernel's memory-limit killer takes every process
// sharing the victim's memory. The child runs on a stack of its own, which
// the parent mapped, reads only the image the parent built for it, writes
// nothing else of the parent's, and makes raw system calls only: libc's state
// (errno, locks other threads hold) is the parent's, so none of this code
// calls libc, and none of it is instrumented by the sanitizers.

#define ZORBEK_CHILD_CODE [[gnu::always_inline]] inline __attribute__((ZORBEK_UNINSTRUMENTED))

// The kernel's own sigaction layout (handler, flags, restorer, mask): all
// zero is SIG_DFL with nothing blocked.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};
constexpr long k_kernel_sigset_size = 8;
constexpr int k_kernel_signal_count = 64;

struct KernelRlimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

// capget/capset's header and the two halves of their sets.
struct KernelCapabilityHeader {
  std::uint32_t version;
  int pid;
};
struct KernelCapabilitySet {
  std::uint32_t effective;
  std::uint32_t permitted;
  std::uint32_t inheritable;
};
constexpr std::uint32_t k_capability_version_3 = 0x20080522;
// mount_setattr's attributes (linux/mount.h, which clashes with
// sys/mount.h).
struct KernelMountAttributes {
  std::uint64_t set;
  std::uint64_t clear;
  std::uint64_t propagation;
  std::uint64_t user_namespace;
};
constexpr std::uint64_t k_mount_attr_rdonly = 0x1;
constexpr long k_at_recursive = 0x8000;
constexpr int k_cap_sys_admin = 21;

// Plain data only: the child calls no function of the standard library, not
// even an inline one (a sanitized build instruments those).
struct ChildPlan {
  int program_fd;         // the held-child program
  char* const* argv;      // its arguments (held_child_protocol.hpp)
  char* const* envp;      // the test's environment
  const char* directory;  // nullptr: stay
  int stdin_fd;           // -1: inherit
  int stdout_fd;
  int stderr_fd;
  int gate_fd;
  int report_fd;
  int lifeline_fd;       // -1: not isolated
  const int* group_fds;  // the `tasks` files the held-child program enters
  std::size_t group_count;
  // The program, the gate, the report pipe, the lifeline (the gate again
  // without one) and the groups' files, ascending.
  int kept_fds[4 + k_held_group_limit];
  std::size_t kept_count;
  bool own_session;
  bool subreaper;
  const ChildResourceLimit* limits;
  std::size_t limit_count;
  pid_t parent;  // the spawning process, read before the clone
  // In a user namespace of its own the init keeps CAP_SYS_ADMIN there
  // across the exec of the held-child program, to set up its test's view of
  // the file system (it passes none on to the test).
  bool keeps_mount_capability;
  // The control-group mount points an init makes read-only.
  const char* const* read_only_mounts;
  std::size_t read_only_count;
};

// A mount, and every mount below it, read-only. One gone since it was
// listed has nothing left to protect; a kernel without mount_setattr gets
// a remount of that mount alone, keeping the flags a control-group mount
// has.
ZORBEK_CHILD_CODE long make_read_only(const char* mount_point) {
  KernelMountAttributes attributes{k_mount_attr_rdonly, 0, 0, 0};
  long result = raw_syscall(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>(mount_point), k_at_recursive,
                            reinterpret_cast<long>(&attributes), static_cast<long>(sizeof attributes));
  if (result == -ENOSYS) {
    result = raw_syscall(SYS_mount, 0, reinterpret_cast<long>(mount_point), 0,
                         MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, 0);
  }
  return result == -ENOENT ? 0 : result;
}

// Makes CAP_SYS_ADMIN, which the child holds in its new user namespace,
// inheritable and ambient: the exec of a program whose user is not root
// there keeps an ambient capability and drops every other.
ZORBEK_CHILD_CODE long keep_mount_capability() {
  KernelCapabilityHeader header{k_capability_version_3, 0};
  KernelCapabilitySet sets[2] = {};
  long result = raw_syscall(SYS_capget, reinterpret_cast<long>(&header), reinterpret_cast<long>(sets));
  if (result < 0) {
    return result;
  }
  sets[0].inheritable |= 1U << k_cap_sys_admin;
  if ((result = raw_syscall(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(sets))) < 0) {
    return result;
  }
  return raw_syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, k_cap_sys_admin, 0, 0);
}

// Reports why the child gives up before exec, then ends it.
[[noreturn]] ZORBEK_CHILD_CODE void child_fail(const ChildPlan& plan, ChildStage stage, long result) {
  ChildReport report{static_cast<int>(stage), static_cast<int>(-result)};
  raw_syscall(SYS_write, plan.report_fd, reinterpret_cast<long>(&report), static_cast<long>(sizeof report));
  raw_syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts `fd` at `target` without close-on-exec (dup3 clears it, but refuses
// two equal descriptors).
ZORBEK_CHILD_CODE long place_fd(int fd, int target) {
  if (fd == target) {
    return raw_syscall(SYS_fcntl, fd, F_SETFD, 0);
  }
  return raw_syscall(SYS_dup3, fd, target, 0);
}

// Closes every descriptor from 3 up except the ascending `kept` ones.
ZORBEK_CHILD_CODE void close_all_but(const int* kept, std::size_t count) {
  unsigned from = 3;
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = static_cast<unsigned>(kept[i]);
    if (number > from) {
      raw_syscall(SYS_close_range, from, number - 1, 0);
    }
    if (number >= from) {
      from = number + 1;
    }
  }
  raw_syscall(SYS_close_range, from, ~0u, 0);
}

// No stack protector either: it would read its canary from the spawning
// thread's storage, and this code reads nothing of the parent's but its plan.
__attribute__((noinline, ZORBEK_UNINSTRUMENTED, no_stack_protector)) int run_child(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  // The parent's handlers must never run here, where the parent's threads
  // and locks are not: the parent blocked every signal before the clone, and
  // they are set to their defaults before anything is let through. Ignored
  // signals become default too, so they do not leak into the program.
  KernelSigaction default_action{0, 0, 0, 0};
  for (int sig = 1; sig <= k_kernel_signal_count; ++sig) {
    raw_syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, k_kernel_sigset_size);
  }
  unsigned long empty_mask = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty_mask), 0, k_kernel_sigset_size);
  long result = 0;
  if (plan.stdin_fd >= 0 && (result = place_fd(plan.stdin_fd, STDIN_FILENO)) < 0) {
    child_fail(plan, ChildStage::redirect, result);
  }
  if ((result = place_fd(plan.stdout_fd, STDOUT_FILENO)) < 0 ||
      (result = place_fd(plan.stderr_fd, STDERR_FILENO)) < 0) {
    child_fail(plan, ChildStage::redirect, result);
  }
  // The gate and the report pipe stay open across the exec of the held-child
  // program, which closes them before the test program's. Only the three
  // streams reach that one: every other descriptor, ours or inherited from
  // whoever started us, is closed now, but for the held-child program's
  // (close-on-exec, it closes at its exec). A kernel without close_range
  // leaves them to close-on-exec, with which every descriptor of ours is made.
  if ((result = place_fd(plan.gate_fd, plan.gate_fd)) < 0 || (result = place_fd(plan.report_fd, plan.report_fd)) < 0 ||
      (plan.lifeline_fd >= 0 && (result = place_fd(plan.lifeline_fd, plan.lifeline_fd)) < 0)) {
    child_fail(plan, ChildStage::redirect, result);
  }
  for (std::size_t i = 0; i < plan.group_count; ++i) {
    if ((result = place_fd(plan.group_fds[i], plan.group_fds[i])) < 0) {
      child_fail(plan, ChildStage::redirect, result);
    }
  }
  close_all_but(plan.kept_fds, plan.kept_count);
  // An isolated child is the first process of its PID namespace, in a mount
  // namespace of its own: its mounts are private (nothing mounted on either
  // side reaches the other), a /proc of the new PID namespace hides the
  // machine's, through which a test could still open the directory of a
  // process outside (the spawner's, say), and the control groups are
  // read-only, so that no test writes a control file (freezes the spawner,
  // say). Made before the test is known, while the one before runs.
  if (plan.lifeline_fd >= 0 &&
      ((result = raw_syscall(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_PRIVATE, 0)) < 0 ||
       (result = raw_syscall(SYS_mount, reinterpret_cast<long>("proc"), reinterpret_cast<long>("/proc"),
                             reinterpret_cast<long>("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0)) < 0)) {
    child_fail(plan, ChildStage::isolation, result);
  }
  for (std::size_t i = 0; plan.lifeline_fd >= 0 && i < plan.read_only_count; ++i) {
    if ((result = make_read_only(plan.read_only_mounts[i])) < 0) {
      child_fail(plan, ChildStage::isolation, result);
    }
  }
  if (plan.keeps_mount_capability && (result = keep_mount_capability()) < 0) {
    child_fail(plan, ChildStage::isolation, result);
  }
  if (plan.own_session && (result = raw_syscall(SYS_setsid)) < 0) {
    child_fail(plan, ChildStage::session, result);
  }
  if (plan.directory != nullptr && (result = raw_syscall(SYS_chdir, reinterpret_cast<long>(plan.directory))) < 0) {
    child_fail(plan, ChildStage::directory, result);
  }
  KernelRlimit no_core{0, 0};
  if ((result = raw_syscall(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&no_core), 0)) < 0) {
    child_fail(plan, ChildStage::limits, result);
  }
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    KernelRlimit value{plan.limits[i].value, plan.limits[i].value};
    if ((result = raw_syscall(SYS_prlimit64, 0, plan.limits[i].resource, reinterpret_cast<long>(&value), 0)) < 0) {
      child_fail(plan, ChildStage::limits, result);
    }
  }
  if (plan.subreaper && (result = raw_syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1)) < 0) {
    child_fail(plan, ChildStage::session, result);
  }
  // A held child must not outlive a parent killed before it let go: the
  // gate never reaches end of file then (sibling children share the parent's
  // end), and a child blocked on it keeps every inherited descriptor open.
  // The death signal (which the exec of the held-child program keeps) covers
  // the wait; the parent check covers a death just before it was set: the
  // first process of a PID namespace has no parent it can name, and looks at
  // its lifeline instead, whose write ends close with the parent. The
  // held-child program clears it before the test program starts.
  if (raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) {
    raw_syscall(SYS_exit_group, 127);
  }
  if (plan.lifeline_fd >= 0) {
    pollfd lifeline{plan.lifeline_fd, POLLIN, 0};
    long no_wait[2] = {0, 0};
    if (raw_syscall(SYS_ppoll, reinterpret_cast<long>(&lifeline), 1, reinterpret_cast<long>(no_wait), 0, 0) != 0) {
      raw_syscall(SYS_exit_group, 127);
    }
  } else if (raw_syscall(SYS_getppid) != plan.parent) {
    raw_syscall(SYS_exit_group, 127);
  }
  result = raw_syscall(SYS_execveat, plan.program_fd, reinterpret_cast<long>(""), reinterpret_cast<long>(plan.argv),
                       reinterpret_cast<long>(plan.envp), AT_EMPTY_PATH);
  child_fail(plan, ChildStage::held_program, result);
}

#undef ZORBEK_CHILD_CODE

// Everything a child reads before it execs, and the stack it runs on, built
// before the clone so that the child allocates nothing.
class ChildImage {
 public:
  static constexpr std::size_t k_stack_size = 64 * 1024;
  static constexpr std::size_t k_guard_size = 4096;

  ChildImage(const SpawnRequest& request, int program_fd, int stdin_fd, int stdout_fd, int stderr_fd, int gate_fd,
             int report_fd, int lifeline_fd)
      : env_(request.env),
        directory_(request.working_directory),
        limits_(request.resource_limits),
        groups_(request.entered_groups) {
    const pid_t parent = ::getpid();
    std::string groups;
    for (const int fd : groups_) {
      groups += (groups.empty() ? "" : ",") + std::to_string(fd);
    }
    argv_ = {"zorbek-held-child",
             std::to_string(gate_fd),
             std::to_string(report_fd),
             std::to_string(parent),
             lifeline_fd >= 0 ? std::to_string(lifeline_fd) : std::string("-"),
             groups.empty() ? std::string("-") : groups,
             request.program};
    argv_.insert(argv_.end(), request.argv.begin(), request.argv.end());
    argv_ptrs_ = c_strings(argv_);
    env_ptrs_ = c_strings(env_);
    plan_ = ChildPlan{program_fd,
                      argv_ptrs_.data(),
                      env_ptrs_.data(),
                      directory_.empty() ? nullptr : directory_.c_str(),
                      stdin_fd,
                      stdout_fd,
                      stderr_fd,
                      gate_fd,
                      report_fd,
                      lifeline_fd,
                      groups_.data(),
                      groups_.size(),
                      {program_fd, gate_fd, report_fd, lifeline_fd >= 0 ? lifeline_fd : gate_fd},
                      4,
                      request.session == SessionMode::own_session,
                      request.reaping == ChildReaping::subreaper,
                      limits_.data(),
                      limits_.size(),
                      parent,
                      request.isolation == ChildIsolation::with_user_namespace,
                      nullptr,
                      0};
    if (request.isolation != ChildIsolation::none) {
      for (const std::string& mount_point : control_group_mounts()) {
        read_only_ptrs_.push_back(mount_point.c_str());
      }
      plan_.read_only_mounts = read_only_ptrs_.data();
      plan_.read_only_count = read_only_ptrs_.size();
    }
    for (const int fd : groups_) {
      plan_.kept_fds[plan_.kept_count++] = fd;
    }
    std::sort(plan_.kept_fds, plan_.kept_fds + plan_.kept_count);
  }
  ChildImage(const ChildImage&) = delete;
  ChildImage& operator=(const ChildImage&) = delete;
  ~ChildImage() {
    if (stack_ != MAP_FAILED) {
      ::munmap(stack_, k_stack_size + k_guard_size);
    }
  }

  // The stack, below a guard page that stops an overflow at once; the error
  // number when it cannot be mapped.
  std::expected<void, int> map_stack() {
    stack_ = ::mmap(nullptr, k_stack_size + k_guard_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) {
      return std::unexpected(errno);
    }
    if (::mprotect(stack_, k_guard_size, PROT_NONE) != 0) {
      return std::unexpected(errno);
    }
    return {};
  }
  void* stack_top() const { return static_cast<char*>(stack_) + k_stack_size + k_guard_size; }
  ChildPlan* plan() { return &plan_; }

 private:
  static std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
      pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
  }

  std::vector<std::string> argv_;  // the held-child program's
  std::vector<std::string> env_;
  std::string directory_;
  std::vector<ChildResourceLimit> limits_;
  std::vector<int> groups_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
  std::vector<const char*> read_only_ptrs_;  // into `control_group_mounts()`, kept for the process
  ChildPlan plan_{};
  void* stack_ = MAP_FAILED;
};

// The children our spawners started and have not reaped yet: a scan for
// adopted children leaves them alone. Never destroyed, so no static
// destructor runs while threads may still spawn.
//
// A clone holds `spawning` shared until its child is registered, and a scan
// holds it alone, so no scan sees a child of ours before it is in `live`.
// `lock` guards `live` alone: a clone returns only once its child has
// exec'd, which takes milliseconds for a child in namespaces of its own, and
// the reap at each test's end must not wait behind one.
struct SpawnedChildren {
  std::shared_mutex spawning;
  std::mutex lock;
  std::set<pid_t> live;
};

SpawnedChildren& spawned_children() {
  static auto* children = new SpawnedChildren;
  return *children;
}

void forget_spawned_child(pid_t pid) {
  auto& children = spawned_children();
  std::lock_guard hold(children.lock);
  children.live.erase(pid);
}

// A NUL inside a text would silently cut it short at exec and run a
// different command than the one asked for.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_holds_nul(const SpawnRequest& request) {
  if (holds_nul(request.program) || holds_nul(request.working_directory) || holds_nul(request.covered_directory)) {
    return true;
  }
  for (const auto* list : {&request.argv, &request.env}) {
    for (const auto& text : *list) {
      if (holds_nul(text)) {
        return true;
      }
    }
  }
  return false;
}

// Whether an absolute path names each directory once: no empty, "." or
// ".." component, no trailing separator.
bool plain_absolute_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    at = end + 1;
  }
  return true;
}

// Whether the working directory lies strictly below the covered directory,
// both plain absolute paths: only then is there a path to bind it back in
// at.
bool covers_working_directory(const SpawnRequest& request) {
  const std::string_view covered = request.covered_directory;
  const std::string_view directory = request.working_directory;
  return plain_absolute_path(covered) && plain_absolute_path(directory) && directory.size() > covered.size() + 1 &&
         directory.starts_with(covered) && directory[covered.size()] == '/';
}

int namespace_flags(const SpawnRequest& request) {
  switch (request.isolation) {
    case ChildIsolation::none: return 0;
    case ChildIsolation::own_namespaces: return CLONE_NEWPID | CLONE_NEWNS;
    case ChildIsolation::with_user_namespace: return CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  }
  return 0;
}

std::expected<void, int> write_proc_file(pid_t pid, std::string_view name, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(errno);
  }
  ssize_t n;
  do {
    n = ::write(file.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) {
    return std::unexpected(n < 0 ? errno : EIO);
  }
  return {};
}

// Our uid and gid, each mapped to itself alone, in the child's new user
// namespace; setgroups is denied first, as the kernel asks of a mapper
// without CAP_SETGID.
std::expected<void, int> write_identity_maps(pid_t pid) {
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  if (auto r = write_proc_file(pid, "setgroups", "deny"); !r) {
    return r;
  }
  if (auto r = write_proc_file(pid, "uid_map", uid + " " + uid + " 1\n"); !r) {
    return r;
  }
  return write_proc_file(pid, "gid_map", gid + " " + gid + " 1\n");
}

class SystemHeldProcess final : public HeldProcess {
 public:
  SystemHeldProcess(pid_t pid, std::string program, UniqueFd pidfd, UniqueFd gate, UniqueFd report, UniqueFd out,
                    UniqueFd err, UniqueFd lifeline, bool own_session, std::shared_ptr<ChildSignals> signals)
      : pid_(pid),
        program_(std::move(program)),
        pidfd_(std::move(pidfd)),
        gate_(std::move(gate)),
        report_(std::move(report)),
        out_(std::move(out)),
        err_(std::move(err)),
        lifeline_(std::move(lifeline)),
        own_session_(own_session),
        signals_(std::move(signals)) {}

  ~SystemHeldProcess() override {
    if (!reaped_) {
      // Unreleased: closing the gate alone would do, but a kill is certain.
      // Nobody is left to hear of a failure here.
      std::ignore = send_signal(SIGKILL, SignalTarget::group);
      gate_.close();
      std::ignore = reap_within(k_default_kill_grace);
    }
    release_mount_namespace(std::move(mount_namespace_));
  }

  pid_t pid() const override { return pid_; }

  // Where the child's answers start: an init's word that it runs (then its
  // user namespace is mapped and its mount namespace held), a word that a
  // child with groups to enter is in them, or none.
  void begin_answers(bool isolated, bool has_groups, bool user_namespace) {
    phase_ = isolated ? Phase::starting : has_groups ? Phase::placing : Phase::held;
    user_namespace_ = user_namespace;
  }

  // Hands an init made before its test that test: as much as the gate takes
  // now, the rest as the init reads it (`take_answer`). Its word that it has
  // moved to the test's directory, set its limits and entered its groups
  // (only then may it be counted as their member) is the answer due next.
  // An init that is gone, or gives up on the way, says why (if it can) when
  // it is released.
  std::expected<void, SpawnError> assign(const SpawnRequest& request) {
    std::string payload;
    for (const ChildResourceLimit& limit : request.resource_limits) {
      const AssignedLimit assigned{limit.resource, limit.value};
      payload.append(reinterpret_cast<const char*>(&assigned), sizeof assigned);
    }
    const std::size_t limit_bytes = payload.size();
    auto add_text = [&payload](std::string_view text) {
      payload.append(text);
      payload.push_back('\0');
    };
    add_text(request.working_directory);
    add_text(request.program);
    for (const std::string& argument : request.argv) {
      add_text(argument);
    }
    for (const std::string& entry : request.env) {
      add_text(entry);
    }
    add_text(covers_working_directory(request) ? std::string_view(request.covered_directory) : std::string_view());
    const std::size_t text_size = payload.size() - limit_bytes;
    if (text_size > k_assignment_text_limit || request.resource_limits.size() > k_assignment_limit_count) {
      return std::unexpected(SpawnError{E2BIG, "the test's arguments, environment or limits are too large"});
    }
    const Assignment header{static_cast<unsigned>(text_size),
                            static_cast<unsigned>(request.argv.size()),
                            static_cast<unsigned>(request.env.size()),
                            static_cast<unsigned>(request.resource_limits.size()),
                            static_cast<unsigned>(request.entered_groups.size()),
                            request.count_left_up_to};
    // The groups' descriptors are the caller's only for the spawn: the
    // assignment may go on after it, so it takes its own.
    for (const int fd : request.entered_groups) {
      UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (!own.valid()) {
        return std::unexpected(os_error("cannot hand the child its test", errno));
      }
      handed_groups_.push_back(std::move(own));
    }
    outgoing_.assign(reinterpret_cast<const char*>(&header), sizeof header);
    outgoing_ += payload;
    outgoing_sent_ = 0;
    program_ = request.program;
    if (phase_ == Phase::held) {
      phase_ = Phase::handing;
    }
    if (auto answered = take_answer(); !answered) {
      return std::unexpected(answered.error());
    }
    return {};
  }

  std::optional<ChildAnswerWait> awaited() const override {
    switch (phase_) {
      case Phase::starting:
      case Phase::placing: return ChildAnswerWait{gate_.get(), false};
      case Phase::handing: return ChildAnswerWait{gate_.get(), true};
      case Phase::executing: return ChildAnswerWait{report_.get(), false};
      case Phase::held:
      case Phase::released: break;
    }
    return std::nullopt;
  }

  std::expected<bool, SpawnError> take_answer() override {
    for (;;) {
      switch (phase_) {
        case Phase::starting: {
          if (!take_word()) {
            return false;
          }
          if (auto started = after_first_word(); !started) {
            return std::unexpected(started.error());
          }
          phase_ = outgoing_.empty() ? Phase::held : Phase::handing;
          continue;
        }
        case Phase::handing: {
          auto sent = hand_over();
          if (!sent) {
            return std::unexpected(sent.error());
          }
          if (!*sent) {
            return false;
          }
          phase_ = Phase::placing;
          continue;
        }
        case Phase::placing:
          if (!take_word()) {
            return false;
          }
          phase_ = Phase::held;
          return true;
        case Phase::executing: return take_exec_report();
        case Phase::held:
        case Phase::released: return true;
      }
    }
  }

  std::expected<void, SpawnError> start_release() override {
    if (phase_ == Phase::executing || phase_ == Phase::released) {
      return std::unexpected(SpawnError{EINVAL, "child was already released"});
    }
    if (phase_ != Phase::held) {
      return std::unexpected(SpawnError{EINVAL, "child has not answered its spawn"});
    }
    char go = 1;
    const ssize_t sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    release_error_ = sent == 1 ? 0 : errno;
    // An init passes its program's end back on the gate; anyone else has no
    // more to say there.
    if (is_init()) {
      end_record_ = std::move(gate_);
    }
    gate_.close();
    // Read as it comes, never waited for here.
    const int flags = ::fcntl(report_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(report_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(os_error("cannot release child", errno));
    }
    phase_ = Phase::executing;
    return {};
  }

  std::expected<void, SpawnError> send_signal(int signal, SignalTarget target) override {
    if (reaped_) {
      return std::unexpected(SpawnError{ESRCH, "child was already reaped"});
    }
    auto sent = target == SignalTarget::group && own_session_ ? signals_->signal_group(pid_, signal)
                                                              : signals_->signal_process(pidfd_.get(), signal);
    if (!sent && sent.error() != ESRCH) {
      return std::unexpected(os_error("cannot signal child", sent.error()));
    }
    return {};
  }

  std::expected<ChildOutcome, SpawnError> wait_and_drain(const DrainLimits& limits) override;

  std::optional<std::pair<UniqueFd, UniqueFd>> take_output_pipes() override {
    if (!out_.valid() && !err_.valid()) {
      return std::nullopt;
    }
    return std::pair<UniqueFd, UniqueFd>(std::move(out_), std::move(err_));
  }

  int exit_descriptor() const override { return reaped_ ? -1 : pidfd_.get(); }

  std::expected<std::optional<ExitStatus>, SpawnError> peek_exit() override { return wait_nonblocking(WNOWAIT); }

  std::expected<std::optional<ExitStatus>, SpawnError> try_reap() override {
    auto status = wait_nonblocking(0);
    if (status && status->has_value()) {
      mark_reaped();
    }
    return status;
  }

  bool reaped() const override { return reaped_; }

  std::optional<std::chrono::steady_clock::time_point> ended_at() const override { return ended_at_; }

  std::optional<std::uint32_t> left_behind() const override { return left_behind_; }

 private:
  // Where the child is on its way to its program: saying it runs (an
  // init), being handed its test, saying it is in its groups, held for its
  // release, execing its program, or past that exec.
  enum class Phase { starting, handing, placing, held, executing, released };

  bool is_init() const { return lifeline_.valid(); }
  // Takes the word due on the gate; false while it has not come. A child
  // that is gone says no more: its word counts as in.
  bool take_word() {
    char word = 0;
    ssize_t n;
    do {
      n = ::recv(gate_.get(), &word, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    }
    ready_read_ = n == 1;
    return true;
  }
  // An init runs the held-child program: its files are its own now, so its
  // user namespace can be mapped from outside (the child shared our memory
  // until that exec, and so our not being dumpable, which made its files
  // root's), and its mount namespace held.
  std::expected<void, SpawnError> after_first_word() {
    if (user_namespace_) {
      if (auto mapped = write_identity_maps(pid_); !mapped) {
        auto ended = peek_exit();
        if (!ended || !ended->has_value()) {
          return std::unexpected(os_error("cannot map the child's user namespace", mapped.error()));
        }
      }
    }
    mount_namespace_ = hold_mount_namespace(pid_, pidfd_.get());
    return {};
  }
  // Sends what the gate takes of the assignment, the groups' descriptors
  // with its first byte: whether it has all gone (or the init is gone).
  std::expected<bool, SpawnError> hand_over() {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * k_held_group_limit)> control{};
    while (outgoing_sent_ < outgoing_.size()) {
      iovec part{outgoing_.data() + outgoing_sent_, outgoing_.size() - outgoing_sent_};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      if (outgoing_sent_ == 0 && !handed_groups_.empty()) {
        const std::size_t bytes = sizeof(int) * handed_groups_.size();
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(bytes);
        auto* fds = reinterpret_cast<int*>(CMSG_DATA(rights));
        for (std::size_t i = 0; i < handed_groups_.size(); ++i) {
          fds[i] = handed_groups_[i].get();
        }
      }
      const ssize_t sent = ::sendmsg(gate_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
      }
      if (sent < 0 && errno != EPIPE && errno != ECONNRESET) {
        return std::unexpected(os_error("cannot hand the child its test", errno));
      }
      if (sent < 0) {
        break;
      }
      outgoing_sent_ += static_cast<std::size_t>(sent);
      handed_groups_.clear();
    }
    outgoing_.clear();
    outgoing_.shrink_to_fit();
    handed_groups_.clear();
    return true;
  }
  // Reads what the report pipe holds: true once it has told how the exec
  // went (then, as `release`, its failure is the error).
  std::expected<bool, SpawnError> take_exec_report() {
    auto* bytes = reinterpret_cast<char*>(&report_record_);
    while (report_have_ < sizeof report_record_) {
      const ssize_t n = ::read(report_.get(), bytes + report_have_, sizeof report_record_ - report_have_);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
      }
      if (n <= 0) {
        break;
      }
      report_have_ += static_cast<std::size_t>(n);
    }
    report_.close();
    phase_ = Phase::released;
    const bool started = report_have_ == 0;
    // An init that ended before its program started (a memory limit it
    // could not start under, say) writes no end record: its own exit tells.
    started_ = is_init() && started;
    if (report_have_ == sizeof report_record_ && !started) {
      const ChildReport& report = report_record_;
      SpawnError error = os_error(stage_text(report.stage), report.error_number);
      error.at_exec = report.stage == static_cast<int>(ChildStage::exec);
      // The kernel says ENOENT for a script whose interpreter is missing,
      // the script itself being there: the interpreter is what to name.
      if (error.at_exec && report.error_number == ENOENT) {
        if (auto interpreter = script_interpreter(program_)) {
          error.message = "bad interpreter " + *interpreter + ": " + error.message;
          error.interpreter = std::move(*interpreter);
        }
      }
      return std::unexpected(std::move(error));
    }
    if (release_error_ != 0) {
      return std::unexpected(os_error("cannot release child", release_error_));
    }
    return true;
  }
  // Once reaped, the init's namespace goes too, on the releasing thread.
  void mark_reaped() {
    reaped_ = true;
    forget_spawned_child(pid_);
    release_mount_namespace(std::move(mount_namespace_));
  }
  // How the child ended by waitid's record; for an init, how its program
  // ended as it passed that on, when it did.
  ExitStatus status_of(const siginfo_t& info);
  // waitid on the pidfd with WNOHANG and `extra`; nothing while the child runs.
  std::expected<std::optional<ExitStatus>, SpawnError> wait_nonblocking(int extra);
  // Waits at most `grace` for the child to end, then reaps it by its pidfd.
  std::expected<ExitStatus, SpawnError> reap_within(std::chrono::milliseconds grace);
  // Reads once from a readable stream; closes it at its end.
  std::expected<void, SpawnError> read_some(UniqueFd& fd, CapturedStream& stream, std::size_t cap);

  pid_t pid_;
  std::string program_;  // the path the child execs
  UniqueFd pidfd_;
  UniqueFd gate_;
  UniqueFd report_;
  UniqueFd out_;
  UniqueFd err_;
  // The write end of an init's lifeline: closed with this, or with our
  // process, it ends the init and its namespace.
  UniqueFd lifeline_;
  // Held from outside, the mount namespace is not torn down in the init's
  // exit (namespace_release.hpp).
  UniqueFd mount_namespace_;
  // An init's gate once released: its program's end comes back on it,
  // after its word that it runs unless that was read while it was held.
  UniqueFd end_record_;
  bool ready_read_ = false;
  Phase phase_ = Phase::held;
  bool user_namespace_ = false;
  // An assignment not yet taken by the init, from `outgoing_sent_` on, and
  // the descriptors that go with its first byte.
  std::string outgoing_;
  std::size_t outgoing_sent_ = 0;
  std::vector<UniqueFd> handed_groups_;
  int release_error_ = 0;  // of the send that let the child go
  ChildReport report_record_{};
  std::size_t report_have_ = 0;
  bool own_session_;
  std::shared_ptr<ChildSignals> signals_;
  bool reaped_ = false;
  bool started_ = false;                 // an init's program was started
  std::optional<ExitStatus> passed_on_;  // an init's word on its program's end
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::optional<std::uint32_t> left_behind_;
};

ExitStatus SystemHeldProcess::status_of(const siginfo_t& info) {
  // The init has ended: its record, if it wrote one, is there whole (one
  // short write on a stream socket).
  if (!passed_on_ && started_ && end_record_.valid()) {
    // The init's word that it runs comes first where nobody read it.
    const std::size_t skip = ready_read_ ? 0 : 1;
    std::array<char, 1 + sizeof(TestEnd)> received{};
    ssize_t n;
    do {
      n = ::recv(end_record_.get(), received.data(), skip + sizeof(TestEnd), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    end_record_.close();
    TestEnd end;
    std::memcpy(&end, received.data() + skip, sizeof end);
    if (n == static_cast<ssize_t>(skip + sizeof end) &&
        (end.kind == TestEnd::exited || end.kind == TestEnd::signaled)) {
      passed_on_ =
          ExitStatus{end.kind == TestEnd::exited ? ExitStatus::Kind::exited : ExitStatus::Kind::signaled, end.value};
      ended_at_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end.ended_ns));
      if (end.left >= 0) {
        left_behind_ = static_cast<std::uint32_t>(end.left);
      }
    }
  }
  if (passed_on_) {
    return *passed_on_;
  }
  return info.si_code == CLD_EXITED ? ExitStatus{ExitStatus::Kind::exited, info.si_status}
                                    : ExitStatus{ExitStatus::Kind::signaled, info.si_status};
}

std::expected<ExitStatus, SpawnError> SystemHeldProcess::reap_within(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    pollfd exit_watch{pidfd_.get(), POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int ready = ::poll(&exit_watch, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready > 0) {
      break;
    }
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(os_error("cannot wait for child", errno));
    }
    if (ready == 0) {
      return std::unexpected(
          SpawnError{ETIMEDOUT, "child did not end within " + std::to_string(grace.count()) + " ms of being killed"});
    }
  }
  siginfo_t info{};
  int rc;
  do {
    // The pidfd said the child has ended: this does not block.
    rc = ::waitid(k_p_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(os_error("cannot wait for child", errno));
  }
  mark_reaped();
  return status_of(info);
}

std::expected<std::optional<ExitStatus>, SpawnError> SystemHeldProcess::wait_nonblocking(int extra) {
  if (reaped_) {
    return std::unexpected(SpawnError{ECHILD, "child was already reaped"});
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(k_p_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | extra);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(os_error("cannot wait for child", errno));
  }
  if (info.si_pid == 0) {
    return std::optional<ExitStatus>();
  }
  return std::optional<ExitStatus>(status_of(info));
}

std::expected<void, SpawnError> SystemHeldProcess::read_some(UniqueFd& fd, CapturedStream& stream, std::size_t cap) {
  std::array<char, 65536> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return {};
    }
    return std::unexpected(os_error("cannot read child output", errno));
  }
  if (n == 0) {
    fd.close();
    return {};
  }
  auto count = static_cast<std::size_t>(n);
  stream.observed += count;
  if (stream.bytes.size() < cap) {
    stream.bytes.append(buffer.data(), std::min(count, cap - stream.bytes.size()));
  }
  return {};
}

int poll_timeout_ms(const DrainLimits& limits) {
  if (!limits.deadline) {
    return -1;
  }
  auto left = *limits.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

std::expected<ChildOutcome, SpawnError> SystemHeldProcess::wait_and_drain(const DrainLimits& limits) {
  if (reaped_ || phase_ != Phase::released) {
    return std::unexpected(SpawnError{EINVAL, "child must be released and waited for once"});
  }
  ChildOutcome outcome;
  bool exited = false;
  while (out_.valid() || err_.valid() || !exited) {
    std::array<pollfd, 3> fds{
        {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {exited ? -1 : pidfd_.get(), POLLIN, 0}}};
    int timeout = poll_timeout_ms(limits);
    int ready = timeout == 0 ? 0 : ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error("cannot poll child", errno));
    }
    if (ready == 0 && timeout == 0) {
      outcome.deadline_expired = true;
      if (auto killed = send_signal(SIGKILL, SignalTarget::group); !killed) {
        return std::unexpected(killed.error());
      }
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto r = read_some(out_, outcome.out, limits.stdout_cap); !r) {
        return std::unexpected(r.error());
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto r = read_some(err_, outcome.err, limits.stderr_cap); !r) {
        return std::unexpected(r.error());
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      exited = true;
    }
  }
  // Descendants may still hold the pipes open: they are not drained further.
  out_.close();
  err_.close();
  auto status = reap_within(limits.kill_grace);
  if (!status) {
    return std::unexpected(status.error());
  }
  outcome.status = *status;
  return outcome;
}

// Starts a held child for `request`, checked already; for an isolated one,
// an init that waits for its test on the gate (`blank_init`).
std::expected<std::unique_ptr<SystemHeldProcess>, SpawnError> start_held(const SpawnRequest& request,
                                                                         const std::shared_ptr<ChildSignals>& signals) {
  auto program = held_child_program();
  if (!program) {
    return std::unexpected(os_error("cannot prepare the held child program", program.error()));
  }
  auto out = make_cloexec_pipe();
  auto err = make_cloexec_pipe();
  auto report = make_cloexec_pipe();
  if (!out || !err || !report) {
    return std::unexpected(os_error("cannot create pipe", !out ? out.error() : !err ? err.error() : report.error()));
  }
  int gate_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_pair) != 0) {
    return std::unexpected(os_error("cannot create gate", errno));
  }
  UniqueFd gate_parent(gate_pair[0]);
  UniqueFd gate_child(gate_pair[1]);
  // Only we hold the lifeline's write end (close-on-exec, so no child of
  // ours inherits it): when we end, however we end, the init reads end of
  // file.
  OwnedPipe lifeline;
  if (request.isolation != ChildIsolation::none) {
    auto made = make_cloexec_pipe();
    if (!made) {
      return std::unexpected(os_error("cannot create pipe", made.error()));
    }
    lifeline = std::move(*made);
  }
  if (request.stdin_mode == StdinMode::descriptor && request.stdin_descriptor < 0) {
    return std::unexpected(SpawnError{EINVAL, "standard input descriptor is missing"});
  }
  UniqueFd null_in;
  if (request.stdin_mode == StdinMode::null) {
    null_in = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) {
      return std::unexpected(os_error("cannot open /dev/null", errno));
    }
  }
  // Everything the child needs is built before the clone: it allocates
  // nothing.
  auto image = std::make_unique<ChildImage>(request, *program,
                                            null_in.valid()                               ? null_in.get()
                                            : request.stdin_mode == StdinMode::descriptor ? request.stdin_descriptor
                                                                                          : -1,
                                            out->write.get(), err->write.get(), gate_child.get(), report->write.get(),
                                            lifeline.read.valid() ? lifeline.read.get() : -1);
  if (auto mapped = image->map_stack(); !mapped) {
    return std::unexpected(os_error("cannot map child stack", mapped.error()));
  }
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd_number = -1;
  pid_t pid = -1;
  int clone_error = 0;
  {
    // Registered before any scan for adopted children can see it.
    auto& children = spawned_children();
    std::shared_lock spawning(children.spawning);
    // Returns once the child has exec'd the held-child program (or ended).
    pid = ::clone(run_child, image->stack_top(),
                  CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD | namespace_flags(request), image->plan(),
                  &pidfd_number);
    clone_error = errno;
    if (pid > 0) {
      std::lock_guard hold(children.lock);
      children.live.insert(pid);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return std::unexpected(os_error("cannot start child", clone_error));
  }
  UniqueFd pidfd(pidfd_number);
  // The child has left the image and its stack behind.
  image.reset();
  auto child = std::make_unique<SystemHeldProcess>(
      pid, request.program, std::move(pidfd), std::move(gate_parent), std::move(report->read), std::move(out->read),
      std::move(err->read), std::move(lifeline.write), request.session == SessionMode::own_session, signals);
  // A child that enters its groups itself is in them once it says it runs:
  // only then may it be counted as their member; an init is handed its test
  // only once it runs. Either word is the child's first answer, waited for
  // by its owner. A child that ended before (it reports why) is released as
  // usual.
  if (request.isolation != ChildIsolation::none || !request.entered_groups.empty()) {
    gate_child.close();
  }
  child->begin_answers(request.isolation != ChildIsolation::none, !request.entered_groups.empty(),
                       request.isolation == ChildIsolation::with_user_namespace);
  return child;
}

}  // namespace

// What an init made ahead is made with: everything else comes with its test.
struct InitShape {
  ChildIsolation isolation = ChildIsolation::none;
  StdinMode stdin_mode = StdinMode::inherit;
  int stdin_descriptor = -1;
  SessionMode session = SessionMode::inherit;
  ChildReaping reaping = ChildReaping::inherit;
  friend bool operator==(const InitShape&, const InitShape&) = default;
};

static InitShape shape_of(const SpawnRequest& request) {
  return InitShape{request.isolation, request.stdin_mode, request.stdin_descriptor, request.session, request.reaping};
}

// The request for an init of `shape` whose test comes on the gate. Its own
// argument list must not be empty; the test brings its own.
static SpawnRequest blank_init(const InitShape& shape) {
  SpawnRequest request;
  request.program = k_held_assigned_program;
  request.argv = {k_held_assigned_program};
  request.isolation = shape.isolation;
  request.stdin_mode = shape.stdin_mode;
  request.stdin_descriptor = shape.stdin_descriptor;
  request.session = shape.session;
  request.reaping = shape.reaping;
  return request;
}

// How long an init made ahead may take to say it runs: one that a freezer
// holds meanwhile must not hold the thread that makes them, nor the
// spawner's end, which joins it.
static constexpr std::chrono::milliseconds k_init_start_budget{5000};

// At most this many inits wait ready: as many as spawns found none ready,
// so about one for each test that starts at the same time.
static constexpr std::size_t k_most_ready_inits = 8;

// Inits made ahead for the shape that was last asked for, by a thread of
// their own, whose end is also theirs (their parent-death signal) while they
// are held.
class ReadyInits {
 public:
  explicit ReadyInits(std::shared_ptr<ChildSignals> signals) : signals_(std::move(signals)) {}
  ReadyInits(const ReadyInits&) = delete;
  ReadyInits& operator=(const ReadyInits&) = delete;
  ~ReadyInits() {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (maker_.joinable()) {
      maker_.join();
    }
    // The inits nobody took end here, killed and reaped.
    ready_.clear();
  }

  // A ready init of the request's shape, or nothing: then one is made for
  // the next spawn of that shape. A standard input given by descriptor is
  // the caller's for this spawn alone, so such a child is never made ahead.
  std::unique_ptr<HeldProcess> take(const SpawnRequest& request) {
    if (request.stdin_mode == StdinMode::descriptor) {
      return nullptr;
    }
    const InitShape shape = shape_of(request);
    std::vector<std::unique_ptr<HeldProcess>> stale;
    std::unique_ptr<HeldProcess> taken;
    {
      std::lock_guard hold(lock_);
      if (failed_ || stopping_) {
        return nullptr;
      }
      if (!maker_.joinable()) {
        try {
          maker_ = std::thread([this] { make_ahead(); });
        } catch (const std::system_error&) {
          failed_ = true;
          return nullptr;
        }
      }
      if (shape_ != shape) {
        shape_ = shape;
        stale = std::move(ready_);
        ready_.clear();
      }
      if (ready_.empty()) {
        wanted_ = std::min(wanted_ + 1, k_most_ready_inits);
      } else {
        taken = std::move(ready_.back());
        ready_.pop_back();
      }
    }
    wake_.notify_one();
    stale.clear();
    // One that ended while it waited (killed from outside, say) is no use.
    if (taken) {
      auto ended = taken->peek_exit();
      if (!ended || ended->has_value()) {
        return nullptr;
      }
    }
    return taken;
  }

 private:
  void make_ahead() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
      if (!shape_ || ready_.size() >= wanted_) {
        wake_.wait(hold);
        continue;
      }
      const InitShape shape = *shape_;
      hold.unlock();
      auto made = start_held(blank_init(shape), signals_);
      // One that could not be made, did not say it runs within its budget
      // or ended already says why to no one: a spawn that makes its own then
      // does, and waits for it as it waits for any child.
      bool usable = made.has_value();
      if (usable) {
        auto settled = (*made)->settle_within(k_init_start_budget);
        auto ended = (*made)->peek_exit();
        usable = settled && *settled && ended && !ended->has_value();
      }
      hold.lock();
      if (!usable) {
        failed_ = true;
        break;
      }
      if (shape_ == shape && !stopping_) {
        ready_.push_back(std::move(*made));
      } else {
        hold.unlock();
        made->reset();
        hold.lock();
      }
    }
  }

  std::shared_ptr<ChildSignals> signals_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<InitShape> shape_;
  std::vector<std::unique_ptr<HeldProcess>> ready_;
  std::size_t wanted_ = 0;
  bool stopping_ = false;
  bool failed_ = false;  // no more are made ahead
  std::thread maker_;
};

SystemProcessSpawner::SystemProcessSpawner() : SystemProcessSpawner(std::make_shared<SystemChildSignals>()) {}

SystemProcessSpawner::SystemProcessSpawner(std::shared_ptr<ChildSignals> signals)
    : signals_(std::move(signals)), inits_(std::make_unique<ReadyInits>(signals_)) {}

SystemProcessSpawner::~SystemProcessSpawner() = default;

std::expected<std::unique_ptr<HeldProcess>, SpawnError> SystemProcessSpawner::spawn_held(const SpawnRequest& request) {
  if (request.argv.empty() || request.program.empty() || request.program.front() != '/') {
    return std::unexpected(SpawnError{EINVAL, "program must be an absolute path with an argv"});
  }
  if (request.entered_groups.size() > static_cast<std::size_t>(k_held_group_limit) ||
      std::any_of(request.entered_groups.begin(), request.entered_groups.end(), [](int fd) { return fd < 0; })) {
    return std::unexpected(SpawnError{EINVAL, "too many control groups to enter, or an invalid descriptor"});
  }
  if (any_holds_nul(request)) {
    return std::unexpected(SpawnError{EINVAL, "program, arguments, environment and directory must not contain NUL"});
  }
  if (request.isolation == ChildIsolation::none) {
    auto child = start_held(request, signals_);
    if (!child) {
      return std::unexpected(child.error());
    }
    return std::unique_ptr<HeldProcess>(std::move(*child));
  }
  std::unique_ptr<HeldProcess> init = inits_->take(request);
  if (!init) {
    auto made = start_held(blank_init(shape_of(request)), signals_);
    if (!made) {
      return std::unexpected(made.error());
    }
    init = std::move(*made);
  }
  // Every init is one of ours, made by start_held.
  if (auto assigned = static_cast<SystemHeldProcess&>(*init).assign(request); !assigned) {
    return std::unexpected(assigned.error());
  }
  return init;
}

std::expected<void, int> SystemChildSignals::signal_process(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> SystemChildSignals::signal_group(pid_t group, int signal) {
  if (::killpg(group, signal) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<bool, SpawnError> HeldProcess::settle_within(std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  while (const auto wait = awaited()) {
    const auto left =
        budget - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) {
      return false;
    }
    pollfd watch{wait->descriptor, static_cast<short>(wait->writable ? POLLOUT : POLLIN), 0};
    if (::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR) {
      return std::unexpected(os_error("cannot wait for child", errno));
    }
    if (auto answered = take_answer(); !answered) {
      return std::unexpected(answered.error());
    }
  }
  return true;
}

std::expected<void, SpawnError> HeldProcess::release() {
  // No deadline here: an owner that needs one waits on its own loop.
  constexpr auto k_no_budget = std::chrono::milliseconds::max();
  if (auto placed = settle_within(k_no_budget); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto started = start_release(); !started) {
    return started;
  }
  if (auto execed = settle_within(k_no_budget); !execed) {
    return std::unexpected(execed.error());
  }
  return {};
}

std::expected<ChildOutcome, SpawnError> run_to_completion(ProcessSpawner& spawner, const SpawnRequest& request,
                                                          const DrainLimits& limits) {
  auto child = spawner.spawn_held(request);
  if (!child) {
    return std::unexpected(child.error());
  }
  if (auto released = (*child)->release(); !released) {
    return std::unexpected(released.error());
  }
  return (*child)->wait_and_drain(limits);
}

std::expected<void, int> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<std::size_t, SpawnError> end_adopted_children() {
  auto& children = spawned_children();
  std::unique_lock spawning(children.spawning);
  std::lock_guard hold(children.lock);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return std::unexpected(os_error("cannot scan processes", errno));
  }
  const pid_t self = ::getpid();
  std::size_t alive = 0;
  while (auto* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || end == entry->d_name || *end != '\0') {
      continue;
    }
    const auto pid = static_cast<pid_t>(number);
    if (children.live.contains(pid)) {
      continue;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
      continue;
    }
    text[n] = '\0';
    // The name may hold blanks and parentheses: the fields start after the
    // last ')'; then the state and the parent.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2 || parent != self) {
      continue;
    }
    // Our child, not reaped, so its pid cannot be taken by another process
    // while we act on it.
    if (state != 'Z' && state != 'X') {
      ::kill(pid, SIGKILL);
      ++alive;
      continue;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
  ::closedir(proc);
  return alive;
}

bool child_isolation_works(ChildIsolation isolation, const std::string& working_directory,
                           const std::string& covered_directory) {
  SpawnRequest probe;
  probe.program = "/";
  probe.argv = {"zorbek-isolation-probe"};
  probe.stdin_mode = StdinMode::null;
  probe.isolation = isolation;
  probe.working_directory = working_directory;
  probe.covered_directory = covered_directory;
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(probe);
  if (!child) {
    return false;
  }
  auto released = (*child)->release();
  return !released && released.error().at_exec;
}

namespace {

// The probe's scratch folders, below TMPDIR (or /tmp), are named for the
// process that made them: "zorbek-probe-<pid>-XXXXXX". A probe killed before
// it removed its own leaves one behind, which a later probe removes.
constexpr std::string_view k_probe_prefix = "zorbek-probe-";
// A probe takes milliseconds; a folder this old whose maker is gone (in our
// view of the processes) is no probe's any more.
constexpr std::chrono::minutes k_probe_leftover_age{1};

std::string probe_parent() {
  const char* const tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
}

// Removes the scratch folders whose makers are gone: their one empty folder,
// then themselves. Only empty folders are removed, so nothing in one that
// is not a probe's is lost.
void remove_leftover_scratch(const std::string& parent) {
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) {
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (auto* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(k_probe_prefix)) {
      continue;
    }
    const std::string rest(name.substr(k_probe_prefix.size()));
    char* end = nullptr;
    const long maker = std::strtol(rest.c_str(), &end, 10);
    if (maker <= 0 || end == rest.c_str() || *end != '-' || maker == ::getpid() ||
        ::kill(static_cast<pid_t>(maker), 0) == 0 || errno != ESRCH) {
      continue;
    }
    const std::string scratch = parent + "/" + std::string(name);
    struct stat info {};
    if (::lstat(scratch.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        now - std::chrono::system_clock::from_time_t(info.st_mtime) < k_probe_leftover_age) {
      continue;
    }
    ::rmdir((scratch + "/copy").c_str());
    ::rmdir(scratch.c_str());
  }
  ::closedir(listing);
}

// Whether `isolation` works with the whole view a test gets, tried on a
// scratch folder of our own: a kernel or container that makes the
// namespaces but refuses the cover would otherwise fail every test at its
// start. Without a scratch folder only the namespaces are tried, and the
// first test says what is refused.
bool isolation_works(ChildIsolation isolation) {
  const std::string parent = probe_parent();
  remove_leftover_scratch(parent);
  std::string scratch = parent + "/" + std::string(k_probe_prefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return child_isolation_works(isolation, "", "");
  }
  const std::string copy = scratch + "/copy";
  bool works = false;
  if (::mkdir(copy.c_str(), 0700) == 0) {
    works = child_isolation_works(isolation, copy, scratch);
    ::rmdir(copy.c_str());
  }
  ::rmdir(scratch.c_str());
  return works;
}

}  // namespace

ChildIsolation find_child_isolation() {
  // Root needs no user namespace, and a container may refuse one while it
  // grants root the others; anyone else needs one.
  if (::geteuid() == 0 && isolation_works(ChildIsolation::own_namespaces)) {
    return ChildIsolation::own_namespaces;
  }
  return isolation_works(ChildIsolation::with_user_namespace) ? ChildIsolation::with_user_namespace
                                                              : ChildIsolation::none;
}

ChildIsolation probe_child_isolation() {
  static const ChildIsolation found = find_child_isolation();
  return found;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zorbek::platform
