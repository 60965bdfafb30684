#include "cli/workspace/disk_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "platform/watch/change_signal.hpp"

namespace zorbek::cli::workspace {
namespace {

// One part's signal. `refused`: a watch was refused once; the part is
// walked every time from then on and holds no watch.
struct PartSignal {
  std::optional<platform::ChangeSignal> signal;
  bool refused = false;

  // Drains the signal; true when it vouches that nothing changed since the
  // last drain.
  bool quiet() {
    if (!signal) {
      return false;
    }
    switch (signal->drain()) {
      case platform::SignalDrain::quiet:
        return true;
      case platform::SignalDrain::changed:
        return false;
      case platform::SignalDrain::overflowed:
        signal.reset();  // ends of watches may be lost with the rest: watched anew
        return false;
    }
    return false;
  }

  // Watches a directory a walk entered.
  void watch(const std::shared_ptr<platform::WatchBudget>& budget, int fd, const struct stat& status) {
    if (refused || !budget) {
      return;
    }
    if (!signal) {
      auto opened = platform::ChangeSignal::open(budget);
      if (!opened) {
        refused = true;
        return;
      }
      signal.emplace(std::move(*opened));
    }
    if (!signal->watch(fd, status.st_dev, status.st_ino)) {
      signal.reset();
      refused = true;
    }
  }

  [[nodiscard]] std::size_t watches() const { return signal ? signal->watches() : 0; }
};

// A copy as its last walk left it: its root (to walk it alone), its depth
// and what it held.
struct KnownCopy {
  std::optional<ScanRoot> root;
  CopyPart part;
  PartSignal signal;
  bool counted = false;  // `part` is what the copy held at its last walk
};

}  // namespace

struct SignalledMeasurement::State final : ScanDirectoryListener {
  WatchBudgetSource budget_source;
  std::chrono::nanoseconds full_walk_interval{};
  std::shared_ptr<platform::WatchBudget> budget;
  PartSignal rest_signal;
  std::optional<CopyFootprint> rest;  // outside the copies, at the last walk of the rest
  std::map<CopyRootId, KnownCopy> known;
  std::optional<std::chrono::steady_clock::time_point> last_full;
  DiskPartWalks walks;

  void entered(const CopyRootId* copy, const std::string& path, int fd, const struct stat& status,
               std::uint64_t /*depth*/) override {
    if (copy == nullptr) {
      rest_signal.watch(budget, fd, status);
      return;
    }
    KnownCopy& held = known[*copy];
    held.signal.watch(budget, fd, status);
    if (status.st_dev == copy->device && status.st_ino == copy->inode && !held.root) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own >= 0) {
        held.root = ScanRoot{path, platform::UniqueFd(own)};
      }
    }
  }

  void forget_counts() {
    rest.reset();
    for (auto& [id, copy] : known) {
      copy.counted = false;
    }
  }
};

SignalledMeasurement::SignalledMeasurement(WatchBudgetSource budget, std::chrono::nanoseconds full_walk_interval)
    : state_(std::make_unique<State>()) {
  state_->budget_source = std::move(budget);
  state_->full_walk_interval = full_walk_interval;
}

SignalledMeasurement::~SignalledMeasurement() = default;

const DiskPartWalks& SignalledMeasurement::walks() const { return state_->walks; }

std::size_t SignalledMeasurement::watches() const {
  std::size_t total = state_->rest_signal.watches();
  for (const auto& [id, copy] : state_->known) {
    total += copy.signal.watches();
  }
  return total;
}

std::expected<DiskMeasurement, DiskMeasureError> SignalledMeasurement::measure(const std::vector<ScanRoot>& roots,
                                                                               const util::MonotonicClock& clock,
                                                                               const std::set<CopyRootId>& copies) {
  State& s = *state_;
  const auto began = clock();
  if (auto budget = s.budget_source ? s.budget_source() : nullptr; budget != s.budget) {
    // A new share (a new snapshot's): the signals give the old one back
    // and take theirs from it.
    s.rest_signal = {};
    for (auto& [id, copy] : s.known) {
      copy.signal = {};
    }
    s.budget = std::move(budget);
  }
  std::erase_if(s.known, [&](const auto& entry) { return !copies.contains(entry.first); });
  const bool full = !s.last_full || began < *s.last_full || began - *s.last_full >= s.full_walk_interval;
  // Every signal is drained before anything is walked: a change made while
  // a walk runs is news to the next measurement.
  bool rest_quiet = s.rest_signal.quiet() && s.rest.has_value();
  std::set<CopyRootId> quiet;
  for (const CopyRootId& id : copies) {
    const auto held = s.known.find(id);
    if (held == s.known.end()) {
      // A copy new to the measurement was part of the rest while it was
      // made: the rest is watched anew without it, and walked to find it.
      s.rest_signal = {};
      rest_quiet = false;
    } else if (!held->second.root || !held->second.counted) {
      rest_quiet = false;
    } else if (held->second.signal.quiet()) {
      quiet.insert(id);
    }
  }
  if (full) {
    rest_quiet = false;
    quiet.clear();
  }

  DiskMeasurement measurement;
  auto failed = [&](DiskMeasureError error) {
    s.forget_counts();
    return std::unexpected(std::move(error));
  };
  if (!rest_quiet) {
    auto walked = measure_workspace_parts(roots, clock, ScanPlan{copies, quiet, &s});
    if (!walked) {
      return failed(walked.error());
    }
    ++s.walks.rest;
    measurement = std::move(*walked);
    CopyFootprint rest{measurement.entries, measurement.sample.owned_bytes, 0, {}};
    for (auto& [id, part] : measurement.copies) {
      KnownCopy& held = s.known[id];
      if (quiet.contains(id)) {
        part.held = held.part.held;
        continue;
      }
      ++s.walks.copies[id];
      rest.entries -= std::min(rest.entries, part.held.entries);
      rest.bytes -= std::min(rest.bytes, part.held.bytes);
      held.part = part;
      held.counted = true;
    }
    // A copy not met is not in the roots (any more): nothing to hold.
    std::erase_if(s.known, [&](const auto& entry) { return !measurement.copies.contains(entry.first); });
    s.rest = rest;
    if (full) {
      s.last_full = began;
    }
  } else {
    auto capacity = measure_owned_root_capacity(roots);
    if (!capacity) {
      return failed(capacity.error());
    }
    measurement.sample.filesystems = std::move(*capacity);
    for (const CopyRootId& id : copies) {
      KnownCopy& held = s.known[id];
      if (!quiet.contains(id)) {
        auto walked = measure_copy_alone(*held.root, id, held.part.root_depth, clock, &s);
        if (!walked) {
          return failed(walked.error());
        }
        ++s.walks.copies[id];
        held.part = std::move(*walked);
      }
      measurement.copies.emplace(id, held.part);
    }
  }

  // The whole as one walk of everything would have counted it.
  CopyFootprint whole = *s.rest;
  for (const auto& [id, part] : measurement.copies) {
    whole.add(part.held);
  }
  if (whole.entries > k_scan_entry_limit) {
    return failed(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "owned workspace entry count exceeds 250000"});
  }
  if (whole.bytes == UINT64_MAX) {
    return failed(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "owned workspace byte count overflow"});
  }
  measurement.entries = whole.entries;
  measurement.sample.owned_bytes = whole.bytes;
  const auto ended = clock();
  const auto took = ended > began ? std::chrono::duration_cast<std::chrono::nanoseconds>(ended - began).count() : 0;
  measurement.sample.measured_in = {static_cast<std::uint64_t>(took / 1'000'000'000),
                                    static_cast<std::uint32_t>(took % 1'000'000'000)};
  return measurement;
}

OwnedWorkspaceMeasurer::OwnedWorkspaceMeasurer(std::vector<ScanRoot> roots, util::MonotonicClock clock)
    : roots_(std::move(roots)), clock_(std::move(clock)) {}

OwnedWorkspaceMeasurer::OwnedWorkspaceMeasurer(std::vector<ScanRoot> roots, util::MonotonicClock clock,
                                               std::unique_ptr<SignalledMeasurement> signals)
    : roots_(std::move(roots)), clock_(std::move(clock)), signals_(std::move(signals)) {}

OwnedWorkspaceMeasurer::~OwnedWorkspaceMeasurer() = default;

std::expected<DiskMeasurement, DiskMeasureError> OwnedWorkspaceMeasurer::measure_parts(
    const std::set<CopyRootId>& copies) {
  if (!signals_) {
    return measure_owned_workspace(roots_, clock_, copies);
  }
  return signals_->measure(roots_, clock_, copies);
}

}  // namespace zorbek::cli::workspace
