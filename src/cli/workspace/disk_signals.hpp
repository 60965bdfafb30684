#pragma once
// The disk guard's change signals: what lets a measurement of the whole
// run walk only what changed since the last one. The owned workspace is cut
// into parts: each worker copy, each other folder right below a run root
// (the snapshot, a spool, the folder around a copy), and the run roots'
// own entries, so that a spool written by every test leaves the snapshot
// unwalked. Each part keeps
// a light change signal over its directories (platform/watch/
// change_signal.hpp), watched as a walk enters them. A part whose signal
// stayed quiet since its last walk holds what that walk counted; the others
// are walked again, and the walk watches the directories it finds new.
//
// A part is walked every time where the signal cannot be had: before the
// run's watch share exists, when the share or the kernel refuses a watch
// (that part then gives its watches back and is walked from then on), and
// after its queue overflowed (it is then watched anew). A write the
// directories' watches cannot see (through a hard link from a directory
// outside the part) is caught by the whole walk that is made at least once
// every `full_walk_interval` whatever the signals say.
//
// Zorbek's own writes into a copy (the reset putting the project back, the
// mutation written before a test) would make its signal speak at every
// mutant. The writer settles the copy instead: on its own thread, once its
// write is done, it drains the copy's signal and hands over the copy's
// exact figure, so that a copy whose test wrote nothing is held, and a test
// that writes is seen by the events that come after the drain. One lock
// orders the settles with the measuring thread's drains and bookkeeping; it
// is never held across a walk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cli/workspace/copy_footprint.hpp"
#include "cli/workspace/disk_measure.hpp"
#include "platform/watch/watch_budget.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::chrono::seconds k_disk_full_walk_interval{10};
// A part that changed is walked again at the earliest this many times what
// a walk of everything would take (at the pace of the last walk) after its
// last walk (the monitor's own rule
// for whole walks), so that parts that change at every test cost no more
// than the whole walks did; its growth is then seen as late as a whole
// walk would have seen it, and no later.
inline constexpr int k_disk_part_walk_factor = 9;

// Where the run's watch share is to be had; none (or an empty pointer)
// while there is none yet.
using WatchBudgetSource = std::function<std::shared_ptr<platform::WatchBudget>()>;

// How many times each part was walked: the run roots' own folders (a
// whole walk), the other folders right below them (together), and each
// copy by its root.
struct DiskPartWalks {
  std::uint64_t rest = 0;
  std::uint64_t folders = 0;
  std::map<CopyRootId, std::uint64_t> copies;
};

class SignalledMeasurement {
 public:
  explicit SignalledMeasurement(WatchBudgetSource budget,
                                std::chrono::nanoseconds full_walk_interval = k_disk_full_walk_interval);
  SignalledMeasurement(const SignalledMeasurement&) = delete;
  SignalledMeasurement& operator=(const SignalledMeasurement&) = delete;
  ~SignalledMeasurement();

  // The measurement of `roots` counting `copies` apart, as
  // `measure_owned_workspace` makes it, walking only the parts whose signal
  // does not vouch for them. Its bounds hold over the whole count, walked
  // or held. A failure forgets what the parts held: the next one walks all.
  [[nodiscard]] std::expected<DiskMeasurement, DiskMeasureError> measure(const std::vector<ScanRoot>& roots,
                                                                         const util::MonotonicClock& clock,
                                                                         const std::set<CopyRootId>& copies);

  // The figure of copy `copy` right after zorbek's own write into it (a
  // reset, a mutation written), told on the writer's thread before anything
  // else may write there: its signal is drained, and the copy is held at
  // `held` instead of walked for what that write changed. A copy not walked
  // since it appeared, or without a signal, is not settled (false): it is
  // walked as before. Neither is one whose drain found a directory made or
  // moved in (no watch covers it yet) or an overflow: it is walked at the
  // next measurement it falls due at. A walk of the copy that began before
  // the settle does not replace its figure.
  bool settle(CopyRootId copy, const CopyFootprint& held);
  // Told on the measuring thread of each part a walk has counted, before
  // the count is kept: where a walk and a settle meet.
  void listen_walked(std::function<void(CopyRootId)> listener);

  [[nodiscard]] const DiskPartWalks& walks() const;
  // The watches the signals hold together.
  [[nodiscard]] std::size_t watches() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorbek::cli::workspace
