#pragma once
// What a worker copy takes on disk, as the copy's own reset finds it, and
// the registry through which resets hand that to the disk guard.
//
// A reset walks its whole copy once: it inspects every entry, and removes
// whatever the test left. Counting on the way (the measurement's rules:
// every entry below the copy's root counts, regular files add their size,
// links are neither followed nor sized) gives the disk guard the copy's
// figure as the test left it, at no further pass over the copy; the guard
// needs to walk a copy itself only when it measures the whole run. A reset
// that its copy's change tracker spares the walk counts the same figure
// from what the last reset left and what it finds changed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/watch/watch_budget.hpp"

namespace zorbek::cli::workspace {

// The entries below a copy's root (the root itself not counted), the bytes
// of its regular files (logical sizes), and its deepest directory: the
// number of components of its root-relative path, and that path (bytes, for
// messages). Counts saturate.
struct CopyFootprint {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t deepest = 0;
  std::string deepest_path;
  bool operator==(const CopyFootprint&) const = default;

  void add_entry() { entries = entries == UINT64_MAX ? entries : entries + 1; }
  void add_bytes(std::uint64_t size) { bytes = bytes > UINT64_MAX - size ? UINT64_MAX : bytes + size; }
  // A directory `depth` components below the root, at `path`.
  void add_directory(std::uint64_t depth, const std::string& path) {
    add_entry();
    if (depth > deepest) {
      deepest = depth;
      deepest_path = path;
    }
  }
  void add(const CopyFootprint& other);
};

// A copy's root directory, as st_dev and st_ino.
struct CopyRootId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const CopyRootId&) const = default;
};

// What a reset reports on its copy: what the test had left there, found by
// a walk that began at `began` (after the test had ended) and took
// `walked`, and what the copy holds once reset.
struct CopyReport {
  std::uint32_t worker = 0;
  CopyRootId root;
  CopyFootprint left;
  CopyFootprint reset;
  std::chrono::steady_clock::time_point began{};
  std::chrono::nanoseconds walked{};
};

// A copy the registry knows: its worker, its root's path (for messages) and
// what it held when it was made.
struct RegisteredCopy {
  std::uint32_t worker = 0;
  std::string root_path;
  CopyFootprint made;
};

// Shared by the worker copies of a run, which register themselves when
// they are made, report after each reset and settle after each of their own
// writes (on the blocking pool), and the disk guard, which reads the
// registrations and hears the reports and settles. One mutex, held only to
// copy in or out; the listeners are called on the reporting thread, with no
// lock held.
class CopyFootprints {
 public:
  void register_copy(CopyRootId root, RegisteredCopy copy);
  void forget_copy(CopyRootId root);
  void report(const CopyReport& report);
  // The copy at `root` holds exactly `held` now that zorbek's own write
  // into it (a reset, a mutation) is done, and nothing else writes there
  // before this returns.
  void settle(CopyRootId root, const CopyFootprint& held);

  void listen(std::function<void(const CopyReport&)> listener);
  void listen_settles(std::function<void(CopyRootId, const CopyFootprint&)> listener);
  [[nodiscard]] std::map<CopyRootId, RegisteredCopy> copies() const;

  // The run's watch share, once the snapshot has one: the disk guard's
  // change signals draw on it with the copies' trackers.
  void share_watch_budget(std::shared_ptr<platform::WatchBudget> budget);
  [[nodiscard]] std::shared_ptr<platform::WatchBudget> watch_budget() const;

 private:
  mutable std::mutex mutex_;
  std::map<CopyRootId, RegisteredCopy> copies_;
  std::function<void(const CopyReport&)> listener_;
  std::function<void(CopyRootId, const CopyFootprint&)> settle_listener_;
  std::shared_ptr<platform::WatchBudget> watch_budget_;
};

}  // namespace zorbek::cli::workspace
