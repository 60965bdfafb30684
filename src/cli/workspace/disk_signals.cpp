#include "cli/workspace/disk_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <optional>
#include <utility>

#include "platform/watch/change_signal.hpp"

namespace zorbek::cli::workspace {

// These types are not file-local: the measurement's state, named in the
// header, holds them.

// One part's signal. `refused`: a watch was refused once; the part is
// walked every time from then on and holds no watch.
struct DiskPartSignal {
  std::optional<platform::ChangeSignal> signal;
  bool refused = false;

  // Drains the signal; true when it vouches that nothing changed since the
  // last drain.
  bool quiet() {
    if (!signal) {
      return false;
    }
    switch (signal->drain()) {
      case platform::SignalDrain::quiet: return true;
      case platform::SignalDrain::changed: return false;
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

// A part (a copy, or another folder right below a run root) as its last
// walk left it: its root (to walk it alone), its depth and what it held.
struct DiskKnownPart {
  std::optional<ScanRoot> root;
  CopyPart part;
  DiskPartSignal signal;
  bool counted = false;  // `part` is what the part held at its last walk
  bool pending = false;  // its signal spoke since that walk
  std::optional<std::chrono::steady_clock::time_point> walked_at;
};

namespace {

// The folders right below the run roots, but the copies.
std::expected<std::set<CopyRootId>, DiskMeasureError> run_root_folders(const std::vector<ScanRoot>& roots,
                                                                       const std::set<CopyRootId>& copies) {
  std::set<CopyRootId> folders;
  for (const ScanRoot& root : roots) {
    const int fd = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return std::unexpected(DiskMeasureError{DiskMeasureError::Kind::Os, errno, "duplicate " + root.path});
    }
    ::lseek(fd, 0, SEEK_SET);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(
          DiskMeasureError{DiskMeasureError::Kind::Os, error, "open directory listing " + root.path});
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
        continue;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        const CopyRootId id{st.st_dev, st.st_ino};
        if (!copies.contains(id)) {
          folders.insert(id);
        }
      }
    }
    ::closedir(dir);
  }
  return folders;
}

}  // namespace

struct SignalledMeasurement::State final : ScanDirectoryListener {
  WatchBudgetSource budget_source;
  std::chrono::nanoseconds full_walk_interval{};
  std::shared_ptr<platform::WatchBudget> budget;
  DiskPartSignal top_signal;         // the run roots' own folders
  std::optional<CopyFootprint> top;  // the run roots' own entries, at the last whole walk
  std::map<CopyRootId, DiskKnownPart> known;
  std::optional<std::chrono::steady_clock::time_point> last_full;
  std::chrono::nanoseconds whole_cost{0};  // what a walk of everything costs, at the last walk's pace
  DiskPartWalks walks;

  // Whether a part that changed may be walked again at `now`: not before
  // the cost factor times a whole walk's cost has passed since its last
  // walk, so that parts that change all the time cost no more than the
  // whole walks did.
  [[nodiscard]] bool due(const DiskKnownPart& part, std::chrono::steady_clock::time_point now) const {
    return !part.walked_at || now < *part.walked_at || now - *part.walked_at >= k_disk_part_walk_factor * whole_cost;
  }

  void entered(const CopyRootId* part, const std::string& path, int fd, const struct stat& status,
               std::uint64_t /*depth*/) override {
    if (part == nullptr) {
      top_signal.watch(budget, fd, status);
      return;
    }
    DiskKnownPart& held = known[*part];
    held.signal.watch(budget, fd, status);
    if (status.st_dev == part->device && status.st_ino == part->inode && !held.root) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own >= 0) {
        held.root = ScanRoot{path, platform::UniqueFd(own)};
      }
    }
  }

  void forget_counts() {
    top.reset();
    for (auto& [id, part] : known) {
      part.counted = false;
    }
  }

  void reset_signals() {
    top_signal = {};
    for (auto& [id, part] : known) {
      part.signal = {};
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
  std::size_t total = state_->top_signal.watches();
  for (const auto& [id, part] : state_->known) {
    total += part.signal.watches();
  }
  return total;
}

std::expected<DiskMeasurement, DiskMeasureError> SignalledMeasurement::measure(const std::vector<ScanRoot>& roots,
                                                                               const util::MonotonicClock& clock,
                                                                               const std::set<CopyRootId>& copies) {
  State& s = *state_;
  const auto began = clock();
  auto failed = [&](DiskMeasureError error) {
    s.forget_counts();
    return std::unexpected(std::move(error));
  };
  if (auto budget = s.budget_source ? s.budget_source() : nullptr; budget != s.budget) {
    // A new share (a new snapshot's): the signals give the old one back
    // and take theirs from it.
    s.reset_signals();
    s.budget = std::move(budget);
  }
  auto folders = run_root_folders(roots, copies);
  if (!folders) {
    return failed(folders.error());
  }
  std::set<CopyRootId> parts = copies;
  parts.insert(folders->begin(), folders->end());
  std::erase_if(s.known, [&](const auto& entry) { return !parts.contains(entry.first); });
  const bool full = !s.last_full || began < *s.last_full || began - *s.last_full >= s.full_walk_interval;
  // Every signal is drained before anything is walked: a change made while
  // a walk runs is news to the next measurement.
  bool top_quiet = s.top_signal.quiet() && s.top.has_value();
  bool unknown_copy = false;
  std::set<CopyRootId> quiet;
  for (const CopyRootId& id : parts) {
    const auto held = s.known.find(id);
    if (held == s.known.end()) {
      // A part new to the measurement: a copy was part of the folder it
      // was made in, which is watched anew without it; it is found by a
      // whole walk.
      if (copies.contains(id)) {
        unknown_copy = true;
        for (auto& [other, part] : s.known) {
          if (!copies.contains(other)) {
            part.signal = {};
          }
        }
      }
      top_quiet = false;
    } else if (!held->second.root || !held->second.counted) {
      top_quiet = false;
    } else {
      held->second.pending = !held->second.signal.quiet() || held->second.pending;
      if (!held->second.pending || !s.due(held->second, began)) {
        quiet.insert(id);  // held: unchanged, or changed and walked again later
      }
    }
  }
  if (full) {
    top_quiet = false;
    quiet.clear();
  }
  if (unknown_copy) {
    // The folder holding a new copy must be entered to find it.
    std::erase_if(quiet, [&](const CopyRootId& id) { return !copies.contains(id); });
  }

  std::map<CopyRootId, CopyPart> met;
  std::chrono::nanoseconds walked_time{0};
  std::uint64_t walked_entries = 0;
  std::map<std::uint64_t, std::uint64_t> filesystems;
  if (!top_quiet) {
    auto walked = measure_workspace_parts(roots, clock, ScanPlan{copies, quiet, &s, *folders});
    if (!walked) {
      return failed(walked.error());
    }
    const auto walk_ended = clock();
    if (walk_ended > began) {
      walked_time += std::chrono::duration_cast<std::chrono::nanoseconds>(walk_ended - began);
    }
    walked_entries += walked->entries;
    ++s.walks.rest;
    CopyFootprint top{walked->entries, walked->sample.owned_bytes, 0, {}};
    for (auto& [id, part] : walked->copies) {
      if (quiet.contains(id)) {
        continue;
      }
      ++(copies.contains(id) ? s.walks.copies[id] : s.walks.folders);
      top.entries -= std::min(top.entries, part.held.entries);
      top.bytes -= std::min(top.bytes, part.held.bytes);
      DiskKnownPart& held = s.known[id];
      held.part = part;
      held.counted = true;
      held.pending = false;
      held.walked_at = walk_ended;
    }
    met = std::move(walked->copies);
    filesystems = std::move(walked->sample.filesystems);
    s.top = top;
    if (full) {
      s.last_full = began;
    }
  } else {
    auto capacity = measure_owned_root_capacity(roots);
    if (!capacity) {
      return failed(capacity.error());
    }
    filesystems = std::move(*capacity);
  }
  // What the walk did not enter: held where quiet, walked alone where not
  // (a changed copy inside a quiet folder, or every changed part when the
  // run roots' own folders stayed quiet).
  for (const CopyRootId& id : parts) {
    if (met.contains(id) && !quiet.contains(id)) {
      continue;
    }
    const auto held = s.known.find(id);
    if (held == s.known.end() || !held->second.root) {
      continue;  // not in the roots (any more)
    }
    if (!quiet.contains(id)) {
      const auto walk_began = clock();
      // A folder's walk meets the copies in it without entering them: they
      // count apart.
      auto walked = measure_copy_alone(*held->second.root, id, held->second.part.root_depth, clock, &s,
                                       copies.contains(id) ? nullptr : &copies);
      if (!walked) {
        return failed(walked.error());
      }
      if (const auto walk_ended = clock(); walk_ended > walk_began) {
        walked_time += std::chrono::duration_cast<std::chrono::nanoseconds>(walk_ended - walk_began);
      }
      walked_entries += walked->held.entries;
      ++(copies.contains(id) ? s.walks.copies[id] : s.walks.folders);
      held->second.part = std::move(*walked);
      held->second.counted = true;
      held->second.pending = false;
      held->second.walked_at = clock();
    }
    met[id] = held->second.part;
  }

  // The whole as one walk of everything would have counted it.
  DiskMeasurement measurement;
  measurement.sample.filesystems = std::move(filesystems);
  CopyFootprint whole = *s.top;
  for (const auto& [id, part] : met) {
    whole.add(part.held);
    if (copies.contains(id)) {
      measurement.copies.emplace(id, part);
    }
  }
  if (whole.entries > k_scan_entry_limit) {
    return failed(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "owned workspace entry count exceeds 250000"});
  }
  if (whole.bytes == UINT64_MAX) {
    return failed(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "owned workspace byte count overflow"});
  }
  if (walked_entries > 0) {
    // What a walk of everything would cost now, at the pace of this one.
    s.whole_cost = walked_time / static_cast<std::int64_t>(walked_entries) * static_cast<std::int64_t>(whole.entries);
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
