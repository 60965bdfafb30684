#include "cli/workspace/disk_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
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
    return drain() == platform::SignalDrain::quiet;
  }

  // Drains the signal; a signal that overflowed is dropped (the ends of
  // watches may be lost with the rest), to be watched anew.
  platform::SignalDrain drain() {
    const platform::SignalDrain found = signal->drain();
    if (found == platform::SignalDrain::overflowed) {
      signal.reset();
    }
    return found;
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
// walk or settle left it: its root (to walk it alone), its depth and what
// it held.
struct DiskKnownPart {
  std::optional<ScanRoot> root;
  CopyPart part;
  DiskPartSignal signal;
  bool counted = false;  // `part` is what the part held at its last walk or settle
  bool pending = false;  // its signal spoke since then
  std::optional<std::chrono::steady_clock::time_point> walked_at;
  // How many settles drained its signal: a walk that began before one
  // counted what the settle's figure replaces.
  std::uint64_t settles = 0;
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
  std::function<void(CopyRootId)> walked_listener;
  std::shared_ptr<platform::WatchBudget> budget;
  DiskPartSignal top_signal;         // the run roots' own folders
  std::optional<CopyFootprint> top;  // the run roots' own entries, at the last whole walk
  // The parts: changed by the measuring thread (which alone adds and
  // removes them), settled by a copy's own thread. The lock is held around
  // a drain and a part's bookkeeping only, never across a walk.
  std::mutex parts_mutex;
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
    const std::lock_guard lock(parts_mutex);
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
    const std::lock_guard lock(parts_mutex);
    for (auto& [id, part] : known) {
      part.counted = false;
    }
  }

  void reset_signals() {
    top_signal = {};
    const std::lock_guard lock(parts_mutex);
    for (auto& [id, part] : known) {
      part.signal = {};
    }
  }

  // Keeps what a walk that began when the part had been settled `settles`
  // times counted in it, unless a settle came since: the settle's figure
  // is newer, and what the settle drained is not news to the walk (a
  // settle that could not vouch left the part pending). The lock is held.
  void keep_walked(DiskKnownPart& held, CopyPart walked, std::uint64_t settles,
                   std::chrono::steady_clock::time_point walked_at) {
    if (held.settles != settles && held.counted && !held.pending) {
      return;
    }
    held.part = std::move(walked);
    held.counted = true;
    held.pending = held.settles != settles;
    held.walked_at = walked_at;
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
  const std::lock_guard lock(state_->parts_mutex);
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
  const bool full = !s.last_full || began < *s.last_full || began - *s.last_full >= s.full_walk_interval;
  // Every signal is drained before anything is walked: a change made while
  // a walk runs is news to the next measurement.
  bool top_quiet = s.top_signal.quiet() && s.top.has_value();
  bool unknown_copy = false;
  std::set<CopyRootId> quiet;
  std::map<CopyRootId, std::uint64_t> settles;  // each part's settles when its signal was drained
  {
    const std::lock_guard lock(s.parts_mutex);
    std::erase_if(s.known, [&](const auto& entry) { return !parts.contains(entry.first); });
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
        continue;
      }
      settles[id] = held->second.settles;
      if (!held->second.root || !held->second.counted) {
        top_quiet = false;
      } else {
        held->second.pending = !held->second.signal.quiet() || held->second.pending;
        if (!held->second.pending || !s.due(held->second, began)) {
          quiet.insert(id);  // held: unchanged, or changed and walked again later
        }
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
  auto settles_at_drain = [&](const CopyRootId& id) {
    const auto found = settles.find(id);
    return found == settles.end() ? std::uint64_t{0} : found->second;
  };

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
    if (s.walked_listener) {
      for (const auto& [id, part] : walked->copies) {
        if (!quiet.contains(id)) {
          s.walked_listener(id);
        }
      }
    }
    CopyFootprint top{walked->entries, walked->sample.owned_bytes, 0, {}};
    const std::lock_guard lock(s.parts_mutex);
    for (auto& [id, part] : walked->copies) {
      if (quiet.contains(id)) {
        continue;
      }
      ++(copies.contains(id) ? s.walks.copies[id] : s.walks.folders);
      top.entries -= std::min(top.entries, part.held.entries);
      top.bytes -= std::min(top.bytes, part.held.bytes);
      DiskKnownPart& held = s.known[id];
      s.keep_walked(held, part, settles_at_drain(id), walk_ended);
      part = held.part;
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
    const ScanRoot* root = nullptr;
    std::uint64_t root_depth = 0;
    {
      const std::lock_guard lock(s.parts_mutex);
      const auto held = s.known.find(id);
      if (held == s.known.end() || !held->second.root) {
        continue;  // not in the roots (any more)
      }
      if (quiet.contains(id)) {
        met[id] = held->second.part;
        continue;
      }
      // Only this thread adds or removes parts: the root stays where it is
      // while it is walked.
      root = &*held->second.root;
      root_depth = held->second.part.root_depth;
    }
    const auto walk_began = clock();
    auto walked = measure_copy_alone(*root, id, root_depth, clock, &s, copies.contains(id) ? nullptr : &copies);
    if (!walked) {
      return failed(walked.error());
    }
    const auto walk_ended = clock();
    if (walk_ended > walk_began) {
      walked_time += std::chrono::duration_cast<std::chrono::nanoseconds>(walk_ended - walk_began);
    }
    walked_entries += walked->held.entries;
    ++(copies.contains(id) ? s.walks.copies[id] : s.walks.folders);
    if (s.walked_listener) {
      s.walked_listener(id);
    }
    const std::lock_guard lock(s.parts_mutex);
    DiskKnownPart& held = s.known[id];
    s.keep_walked(held, std::move(*walked), settles_at_drain(id), walk_ended);
    met[id] = held.part;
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

bool SignalledMeasurement::settle(CopyRootId copy, const CopyFootprint& held) {
  const std::lock_guard lock(state_->parts_mutex);
  const auto found = state_->known.find(copy);
  if (found == state_->known.end() || !found->second.root || !found->second.counted || !found->second.signal.signal) {
    return false;  // not walked since it appeared, or without a signal: walked as before
  }
  DiskKnownPart& part = found->second;
  ++part.settles;
  switch (part.signal.drain()) {
    case platform::SignalDrain::quiet:
    case platform::SignalDrain::changed:
      part.part.held = held;
      part.pending = false;
      return true;
    case platform::SignalDrain::new_directory:
    case platform::SignalDrain::overflowed:
      // A folder no watch covers yet (or a signal lost): only a walk can
      // watch it again, and the change drained here must not be lost.
      part.pending = true;
      return false;
  }
  return false;
}

void SignalledMeasurement::listen_walked(std::function<void(CopyRootId)> listener) {
  state_->walked_listener = std::move(listener);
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

bool OwnedWorkspaceMeasurer::settle(CopyRootId copy, const CopyFootprint& held) {
  return signals_ && signals_->settle(copy, held);
}

}  // namespace zorbek::cli::workspace
