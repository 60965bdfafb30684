/*
 * Merges footprints and keeps the registry between worker copies and their listeners. Reports and
 * settles go straight to the one listener set for each and are not stored, so one that arrives
 * before its listener is set is dropped.
 */
#include "cli/workspace/copy_footprint.hpp"

#include <utility>

namespace zorbek::cli::workspace {

void CopyFootprint::add(const CopyFootprint& other) {
  // Compares before adding, since the unsigned sum would wrap: UINT64_MAX - 1 plus 2 gives
  // UINT64_MAX, not 0.
  entries = entries > UINT64_MAX - other.entries ? UINT64_MAX : entries + other.entries;
  add_bytes(other.bytes);
  // On a tie the path already held stays.
  if (other.deepest > deepest) {
    deepest = other.deepest;
    deepest_path = other.deepest_path;
  }
}

void CopyFootprints::register_copy(CopyRootId root, RegisteredCopy copy) {
  // Registering a known root again replaces its record.
  const std::lock_guard lock(mutex_);
  copies_.insert_or_assign(root, std::move(copy));
}

void CopyFootprints::forget_copy(CopyRootId root) {
  const std::lock_guard lock(mutex_);
  copies_.erase(root);
}

void CopyFootprints::report(const CopyReport& report) {
  std::function<void(const CopyReport&)> listener;
  {
    const std::lock_guard lock(mutex_);
    // Copied out because a listener that calls back into the registry, such as copies(), would
    // deadlock on the held mutex.
    listener = listener_;
  }
  if (listener) {
    listener(report);
  }
}

void CopyFootprints::settle(CopyRootId root, const CopyFootprint& held) {
  std::function<void(CopyRootId, const CopyFootprint&)> listener;
  {
    const std::lock_guard lock(mutex_);
    listener = settle_listener_;
  }
  if (listener) {
    listener(root, held);
  }
}

void CopyFootprints::listen(std::function<void(const CopyReport&)> listener) {
  const std::lock_guard lock(mutex_);
  // A report that has already copied the old listener may still call it after this returns.
  listener_ = std::move(listener);
}

void CopyFootprints::listen_settles(std::function<void(CopyRootId, const CopyFootprint&)> listener) {
  const std::lock_guard lock(mutex_);
  settle_listener_ = std::move(listener);
}

std::map<CopyRootId, RegisteredCopy> CopyFootprints::copies() const {
  const std::lock_guard lock(mutex_);
  return copies_;
}

void CopyFootprints::share_watch_budget(std::shared_ptr<platform::WatchBudget> budget) {
  const std::lock_guard lock(mutex_);
  watch_budget_ = std::move(budget);
}

std::shared_ptr<platform::WatchBudget> CopyFootprints::watch_budget() const {
  const std::lock_guard lock(mutex_);
  return watch_budget_;
}

}  // namespace zorbek::cli::workspace
