#include "cli/target/git/bounded_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "cli/entry/teardown.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::target::git {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

std::string system_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The command's stop as a descriptor the wait polls: readable once it came.
// Shared with the subscription, whose callback may run after the wait ended.
struct StopEvent {
  UniqueFd fd;
  std::atomic<bool> came{false};
};

// The process group of a child that is not reaped yet. The teardown kills it
// only under the lock and only until the reap: the group id stays the
// child's until then, so a later process that takes the id is never hit.
struct GroupHold {
  std::mutex mutex;
  pid_t group = 0;  // 0: not started, or reaped
  void kill() {
    const std::lock_guard lock(mutex);
    if (group > 0) {
      ::kill(-group, SIGKILL);
    }
  }
};

// The child and the hold of its group: the group is let go only once the
// child is reaped (by its destructor, which kills it first, when nothing
// else did).
class HeldGroup {
 public:
  HeldGroup(std::shared_ptr<GroupHold> group, std::unique_ptr<platform::HeldProcess> child)
      : group_(std::move(group)), child_(std::move(child)) {
    const std::lock_guard lock(group_->mutex);
    group_->group = child_->pid();
  }
  HeldGroup(const HeldGroup&) = delete;
  HeldGroup& operator=(const HeldGroup&) = delete;
  ~HeldGroup() {
    const std::lock_guard lock(group_->mutex);
    child_.reset();
    group_->group = 0;
  }
  platform::HeldProcess* operator->() const { return child_.get(); }
  platform::HeldProcess& operator*() const { return *child_; }
  // Reaps a child that has ended; nothing while it runs.
  std::expected<std::optional<platform::ExitStatus>, platform::SpawnError> reap() {
    const std::lock_guard lock(group_->mutex);
    auto reaped = child_->try_reap();
    if (reaped && *reaped) {
      group_->group = 0;
    }
    return reaped;
  }

 private:
  std::shared_ptr<GroupHold> group_;
  std::unique_ptr<platform::HeldProcess> child_;
};

int poll_timeout(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Takes what one stream holds now; closes it at its end.
std::expected<void, std::string> read_some(UniqueFd& fd, std::string& into) {
  std::array<char, 65536> buffer;
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return {};
    }
    return std::unexpected(system_text("cannot read git output", errno));
  }
  if (n == 0) {
    fd.close();
    return {};
  }
  into.append(buffer.data(), static_cast<std::size_t>(n));
  return {};
}

// Whether the child's exit descriptor turns readable within `grace`.
bool ends_within(int exit_fd, std::chrono::milliseconds grace) {
  const auto until = Clock::now() + grace;
  for (;;) {
    pollfd watch{exit_fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, poll_timeout(until));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Drains both streams until the child has ended and both reached their end,
// or until the bound or the stop. What ended the wait.
std::expected<BoundedChildOutcome::End, std::string> drain(platform::HeldProcess& child, UniqueFd out, UniqueFd err,
                                                           const StopEvent& stop, Clock::time_point until,
                                                           BoundedChildOutcome& outcome) {
  bool exited = false;
  while (!exited || out.valid() || err.valid()) {
    std::array<pollfd, 4> fds{{{out.get(), POLLIN, 0},
                               {err.get(), POLLIN, 0},
                               {exited ? -1 : child.exit_descriptor(), POLLIN, 0},
                               {stop.fd.get(), POLLIN, 0}}};
    const int timeout = poll_timeout(until);
    const int ready = timeout == 0 ? 0 : ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_text("cannot wait for git", errno));
    }
    if (ready == 0) {
      return BoundedChildOutcome::End::bound;
    }
    if ((fds[3].revents & POLLIN) != 0) {
      return BoundedChildOutcome::End::stopped;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        auto read = read_some(i == 0 ? out : err, i == 0 ? outcome.out : outcome.err);
        if (!read) {
          return std::unexpected(std::move(read).error());
        }
      }
    }
    if ((fds[2].revents & POLLIN) != 0 && !exited) {
      // Whatever it left in its group, a pipe's writer among them, goes
      // now: the group is still the child's until its reap.
      exited = true;
      std::ignore = child.send_signal(SIGKILL, platform::SignalTarget::group);
    }
  }
  return BoundedChildOutcome::End::exited;
}

}  // namespace

std::expected<BoundedChildOutcome, std::string> run_bounded_child(platform::ProcessSpawner& spawner,
                                                                  platform::SpawnRequest request,
                                                                  const GitQueryLimits& limits) {
  request.session = platform::SessionMode::own_session;
  auto stop = std::make_shared<StopEvent>();
  stop->fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop->fd.valid()) {
    return std::unexpected(system_text("cannot create the stop event", errno));
  }
  wait::Subscription stop_subscription;
  if (limits.stop) {
    stop_subscription = limits.stop([stop] {
      stop->came.store(true, std::memory_order_release);
      std::ignore = ::eventfd_write(stop->fd.get(), 1);
    });
  }
  BoundedChildOutcome outcome;
  if (stop->came.load(std::memory_order_acquire)) {
    outcome.end = BoundedChildOutcome::End::stopped;
    return outcome;
  }
  const Clock::time_point until = Clock::now() + limits.bound;

  auto group = std::make_shared<GroupHold>();
  const entry::TeardownRegistration teardown = entry::register_teardown([group] { group->kill(); });
  auto spawned = spawner.spawn_held(request);
  if (!spawned) {
    return std::unexpected(std::move(spawned.error().message));
  }
  HeldGroup child(group, std::move(*spawned));
  if (auto released = child->release(); !released) {
    return std::unexpected(std::move(released.error().message));
  }
  auto pipes = child->take_output_pipes();
  if (!pipes) {
    return std::unexpected(std::string("git output pipes are missing"));
  }
  auto ended = drain(*child, std::move(pipes->first), std::move(pipes->second), *stop, until, outcome);
  if (!ended) {
    return std::unexpected(std::move(ended).error());
  }
  outcome.end = *ended;
  if (outcome.end != BoundedChildOutcome::End::exited) {
    if (auto killed = child->send_signal(SIGKILL, platform::SignalTarget::group); !killed) {
      return std::unexpected(std::move(killed.error().message));
    }
  }
  if (!ends_within(child->exit_descriptor(), limits.kill_grace)) {
    return std::unexpected("git did not end within " + std::to_string(limits.kill_grace.count()) +
                           " ms of being killed");
  }
  auto reaped = child.reap();
  if (!reaped) {
    return std::unexpected(std::move(reaped.error().message));
  }
  if (!*reaped) {
    return std::unexpected(std::string("git ended but could not be reaped"));
  }
  outcome.status = **reaped;
  return outcome;
}

}  // namespace zorbek::cli::target::git
