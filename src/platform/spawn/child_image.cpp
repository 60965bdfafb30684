#include "platform/spawn/child_image.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/control_group_mounts.hpp"
#include "platform/spawn/held_child_program.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"
#include "platform/spawn/spawn_error.hpp"
#include "platform/spawn/spawned_children.hpp"

namespace zorbek::platform {
namespace {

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

int namespace_flags(const SpawnRequest& request) {
  switch (request.isolation) {
    case ChildIsolation::none: return 0;
    case ChildIsolation::own_namespaces: return CLONE_NEWPID | CLONE_NEWNS;
    case ChildIsolation::with_user_namespace: return CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  }
  return 0;
}

}  // namespace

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

}  // namespace zorbek::platform
