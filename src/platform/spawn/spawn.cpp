/*
 * Checks a spawn request, starts the held child for it and carries that child through its gate to
 * its end. A request without isolation goes straight to start_held; an isolated one is handed to a
 * blank init, ready or newly made. The waiting here is built on awaited and take_answer:
 * settle_within loops over them, release calls it on both sides of start_release, and
 * run_to_completion adds the drain.
 */
#include "platform/spawn/spawn.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/spawn/child_image.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/held_process.hpp"
#include "platform/spawn/ready_inits.hpp"
#include "platform/spawn/spawn_error.hpp"

extern char** environ;

namespace zorbek::platform {
namespace {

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

}  // namespace

SystemProcessSpawner::SystemProcessSpawner() : SystemProcessSpawner(std::make_shared<SystemChildSignals>()) {}

// The children made ahead signal through the same object as those made on demand; signals_ is
// declared before inits_, so it is set when ReadyInits copies it.
SystemProcessSpawner::SystemProcessSpawner(std::shared_ptr<ChildSignals> signals)
    : signals_(std::move(signals)), inits_(std::make_unique<ReadyInits>(signals_)) {}

// Defaulted here because the header only declares ReadyInits, and unique_ptr needs the full type
// to destroy it; this joins its thread and ends the inits still waiting.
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
  // Null when none is ready or usable, and for a standard input given by descriptor; the init is
  // then made here from the same shape.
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
    // The init is still owned here, so returning the error destroys it, which kills and reaps it.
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
    // Elapsed time is cut to whole milliseconds, so the wait never ends early: 4999.6 ms into a
    // budget of 5000 leaves 1, not 0.
    const auto left =
        budget - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) {
      return false;
    }
    pollfd watch{wait->descriptor, static_cast<short>(wait->writable ? POLLOUT : POLLIN), 0};
    // A longer wait than poll can take is cut to INT_MAX and continued by the loop. After a
    // timeout or EINTR, take_answer simply finds what is there, as it never blocks.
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
  // The deadline in limits bounds only the drain, not this wait. On failure the child is killed if
  // need be and reaped as it goes out of scope.
  if (auto released = (*child)->release(); !released) {
    return std::unexpected(released.error());
  }
  return (*child)->wait_and_drain(limits);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  // environ itself can be null, after clearenv for example; the result is then empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zorbek::platform
