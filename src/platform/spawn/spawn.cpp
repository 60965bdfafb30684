#include "platform/spawn/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <tuple>

#include "platform/fd/unique_fd.hpp"

extern char** environ;

namespace zorbek::platform {
namespace {

// waitid's idtype for a pidfd (linux/wait.h), not named by every libc header.
constexpr idtype_t k_p_pidfd = static_cast<idtype_t>(3);
// close_range's flag that marks instead of closing (linux/close_range.h).
constexpr unsigned k_close_range_cloexec = 1u << 2;

// What the child reports on the error pipe when it gives up before exec.
enum class ChildStage : int { stdin_open = 1, redirect, session, directory, limits, exec };

struct ChildReport {
  int stage = 0;
  int error_number = 0;
};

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
  }
  return "child setup failed";
}

// Child side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_fail(int report_fd, ChildStage stage) {
  ChildReport report{static_cast<int>(stage), errno};
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Puts `fd` at `target` without close-on-exec (dup2 clears it, but not when the
// two are already equal).
bool place_fd(int fd, int target) {
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;  // null: stay
  int stdin_fd;           // -1: inherit
  int stdout_fd;
  int stderr_fd;
  int gate_fd;
  int report_fd;
  bool own_session;
  const ChildResourceLimit* limits;
  std::size_t limit_count;
  pid_t parent;  // the spawning process, read before the fork
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The parent's signal mask and ignored signals must not leak into the program.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    ::sigaction(sig, &default_action, nullptr);
  }
  if (plan.stdin_fd >= 0 && !place_fd(plan.stdin_fd, STDIN_FILENO)) {
    child_fail(plan.report_fd, ChildStage::redirect);
  }
  if (!place_fd(plan.stdout_fd, STDOUT_FILENO) || !place_fd(plan.stderr_fd, STDERR_FILENO)) {
    child_fail(plan.report_fd, ChildStage::redirect);
  }
  // Descriptors inherited from whoever started us, not only our own, stay out
  // of the program (an old kernel without close_range leaves them as they are).
  ::syscall(SYS_close_range, 3u, ~0u, k_close_range_cloexec);
  if (plan.own_session && ::setsid() < 0) {
    child_fail(plan.report_fd, ChildStage::session);
  }
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) {
    child_fail(plan.report_fd, ChildStage::directory);
  }
  rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    child_fail(plan.report_fd, ChildStage::limits);
  }
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    rlimit value{static_cast<rlim_t>(plan.limits[i].value), static_cast<rlim_t>(plan.limits[i].value)};
    if (::setrlimit(static_cast<__rlimit_resource_t>(plan.limits[i].resource), &value) != 0) {
      child_fail(plan.report_fd, ChildStage::limits);
    }
  }
  // A held child must not outlive a parent killed before it let go: the
  // gate never reaches end of file then (sibling children share the parent's
  // end), and a child blocked on it keeps every inherited descriptor open.
  // The death signal covers the wait; the parent check covers a death just
  // before it was set. It is cleared again before the program starts.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
    ::_exit(127);
  }
  // Held: one byte means go; end of file means the parent gave up on us.
  char go = 0;
  ssize_t got;
  do {
    got = ::read(plan.gate_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || ::prctl(PR_SET_PDEATHSIG, 0) != 0) {
    ::_exit(127);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.report_fd, ChildStage::exec);
}

// A NUL inside a text would silently cut it short at exec and run a
// different command than the one asked for.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_holds_nul(const SpawnRequest& request) {
  if (holds_nul(request.program) || holds_nul(request.working_directory)) {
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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

class SystemHeldProcess final : public HeldProcess {
 public:
  SystemHeldProcess(pid_t pid, UniqueFd pidfd, UniqueFd gate, UniqueFd report, UniqueFd out, UniqueFd err,
                    bool own_session, std::shared_ptr<ChildSignals> signals)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        gate_(std::move(gate)),
        report_(std::move(report)),
        out_(std::move(out)),
        err_(std::move(err)),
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
  }

  pid_t pid() const override { return pid_; }

  std::expected<void, SpawnError> release() override {
    if (!gate_.valid()) {
      return std::unexpected(SpawnError{EINVAL, "child was already released"});
    }
    char go = 1;
    ssize_t sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL);
    int send_error = errno;
    gate_.close();
    // The report pipe closes at exec (close-on-exec) or carries why it failed.
    ChildReport report;
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (have < sizeof report) {
      ssize_t n = ::read(report_.get(), bytes + have, sizeof report - have);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    report_.close();
    if (have == sizeof report) {
      return std::unexpected(os_error(stage_text(report.stage), report.error_number));
    }
    if (sent != 1) {
      return std::unexpected(os_error("cannot release child", send_error));
    }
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
      reaped_ = true;
    }
    return status;
  }

  bool reaped() const override { return reaped_; }

 private:
  // waitid on the pidfd with WNOHANG and `extra`; nothing while the child runs.
  std::expected<std::optional<ExitStatus>, SpawnError> wait_nonblocking(int extra);
  // Waits at most `grace` for the child to end, then reaps it by its pidfd.
  std::expected<ExitStatus, SpawnError> reap_within(std::chrono::milliseconds grace);
  // Reads once from a readable stream; closes it at its end.
  std::expected<void, SpawnError> read_some(UniqueFd& fd, CapturedStream& stream, std::size_t cap);

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd gate_;
  UniqueFd report_;
  UniqueFd out_;
  UniqueFd err_;
  bool own_session_;
  std::shared_ptr<ChildSignals> signals_;
  bool reaped_ = false;
};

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
  reaped_ = true;
  if (info.si_code == CLD_EXITED) {
    return ExitStatus{ExitStatus::Kind::exited, info.si_status};
  }
  return ExitStatus{ExitStatus::Kind::signaled, info.si_status};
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
  return std::optional<ExitStatus>(info.si_code == CLD_EXITED ? ExitStatus{ExitStatus::Kind::exited, info.si_status}
                                                              : ExitStatus{ExitStatus::Kind::signaled, info.si_status});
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
  if (reaped_ || gate_.valid()) {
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

}  // namespace

std::expected<std::unique_ptr<HeldProcess>, SpawnError> SystemProcessSpawner::spawn_held(const SpawnRequest& request) {
  if (request.argv.empty() || request.program.empty() || request.program.front() != '/') {
    return std::unexpected(SpawnError{EINVAL, "program must be an absolute path with an argv"});
  }
  if (any_holds_nul(request)) {
    return std::unexpected(SpawnError{EINVAL, "program, arguments, environment and directory must not contain NUL"});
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
  // Everything the child needs is built before fork: no allocation after it.
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> env = request.env;
  std::vector<char*> argv_ptrs = c_strings(argv);
  std::vector<char*> env_ptrs = c_strings(env);
  ChildPlan plan{request.program.c_str(),
                 argv_ptrs.data(),
                 env_ptrs.data(),
                 request.working_directory.empty() ? nullptr : request.working_directory.c_str(),
                 null_in.valid()                               ? null_in.get()
                 : request.stdin_mode == StdinMode::descriptor ? request.stdin_descriptor
                                                               : -1,
                 out->write.get(),
                 err->write.get(),
                 gate_child.get(),
                 report->write.get(),
                 request.session == SessionMode::own_session,
                 request.resource_limits.data(),
                 request.resource_limits.size(),
                 ::getpid()};
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(os_error("cannot fork", errno));
  }
  if (pid == 0) {
    run_child(plan);
  }
  // Called through syscall(): the libc wrapper's header lacks C linkage here.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int error_number = errno;
    // Without a pidfd the child cannot be watched: stop it while it is held.
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(os_error("cannot open pidfd", error_number));
  }
  return std::make_unique<SystemHeldProcess>(pid, std::move(pidfd), std::move(gate_parent), std::move(report->read),
                                             std::move(out->read), std::move(err->read),
                                             request.session == SessionMode::own_session, signals_);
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

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zorbek::platform
