#pragma once
// The disk guard of a run: a thread named "zorbek-disk-monitor" that
// measures the owned workspace every 250 ms (or, when a measurement takes
// longer than a ninth of that, nine times its duration after it, so that
// the walk takes at most a tenth of a core), asks for the free space every
// 250 ms in between, measures whenever it is asked for a sample, keeps the
// run's disk accounting, refreshes the run roots' heartbeats at most once a
// minute, and stops the run when the owned bytes reach the maximum, when
// the free bytes fall to the reserve, or when a measurement fails. A stop is published on the stop signal, which the
// run loop watches, and answers every later sample request. A stop never ends the thread; only `stop()` (or dropping
// the monitor) does.
//
// The sample that checks a worker's copy after its test does not walk the
// run: the worker's reset walks its copy anyway, and reports what the test
// had left there (copy_footprint.hpp). That figure, with every other copy
// and the rest of the run as the latest measurement or report found them
// (at most one interval old), is the sample: the cost of a mutant's check
// is that of its own copy, whatever the number of workers. Measurements of
// the whole run keep their interval however many samples are asked for,
// and count each copy apart, so that a copy's report replaces its share.
//
// A measurement of the whole run is the measurer's: the one a run starts
// with walks only the parts its change signals cannot vouch for
// (disk_signals.hpp), so that a quiet run costs a free-space query and a
// drained signal per part each interval, whatever its job count: the
// copies' own writes (a reset, a mutation) settle a copy at its figure
// through the registry instead of getting it walked.
//
// The calls here block (the run loop makes them from its blocking pool); no
// lock is held while another is taken.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/workspace/disk_accounting.hpp"
#include "cli/workspace/disk_measure.hpp"
#include "core/disk.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::string_view k_disk_monitor_thread_name = "zorbek-disk-monitor";
inline constexpr std::chrono::milliseconds k_disk_monitor_interval{250};
// The next whole measurement begins at least this many times the last
// one's duration after it ended.
inline constexpr int k_disk_measurement_cost_factor = 9;
inline constexpr std::chrono::seconds k_heartbeat_refresh_interval{60};

// Adds `stop` to what `current` holds: the first stop stays the primary and
// a later one contributes its own reason, then its secondaries, each unless
// the primary or an entry already listed says the same. Observations say the
// same when reason, owned bytes and available bytes agree (the measuring
// time is not compared), so a limit that stays breached tick after tick is
// listed once. Returns the merged stop.
core::DiskStop merge_disk_stop(std::optional<core::DiskStop>& current, core::DiskStop stop);

// A single-value change signal holding the run's disk stop. Every
// publication wakes the waiters, also one that changed nothing; closing
// (the monitor thread ended) wakes them too.
class DiskStopSignal {
 public:
  [[nodiscard]] std::optional<core::DiskStop> current() const;
  [[nodiscard]] std::uint64_t version() const;
  [[nodiscard]] bool closed() const;
  // Waits until a publication after `seen_version` or the close, at most
  // `timeout`; true when one of them happened.
  bool wait_changed(std::uint64_t seen_version, std::chrono::nanoseconds timeout) const;

  // Monitor side: merges and publishes; returns what the signal now holds.
  core::DiskStop publish(core::DiskStop stop);
  void close();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<core::DiskStop> value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

// Refreshes the heartbeat file of every run root in order; the failure is
// the display text of the first root's error.
using HeartbeatRefresher = std::function<std::expected<void, std::string>()>;

struct DiskMonitorSetup {
  std::unique_ptr<DiskMeasurer> measurer;
  HeartbeatRefresher refresh_heartbeats;
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
  std::chrono::nanoseconds interval = k_disk_monitor_interval;
  std::uint64_t max_owned_bytes = 0;
  std::uint64_t min_free_bytes = 0;
  // Told of every stop the thread publishes, on the thread, after the
  // signal holds it (the merged stop).
  std::function<void(const core::DiskStop&)> on_stop;
  // Where the worker copies register and report; none: every sample
  // measures.
  std::shared_ptr<CopyFootprints> footprints;
};

struct DiskMonitorShared;

class DiskMonitor {
 public:
  // Starts the thread and returns once it has answered one sample request
  // (whose stop, if any, is on the stop signal). The error is the errno of a
  // failed thread creation.
  [[nodiscard]] static std::expected<DiskMonitor, DiskMeasureError> start(DiskMonitorSetup setup);

  DiskMonitor(DiskMonitor&&) noexcept;
  DiskMonitor& operator=(DiskMonitor&&) noexcept;
  DiskMonitor(const DiskMonitor&) = delete;
  DiskMonitor& operator=(const DiskMonitor&) = delete;
  // Tells the thread to end after its current tick and lets it go.
  ~DiskMonitor();

  // Measures now (after the tick in progress) and answers the stop so far.
  // Requests that wait together for the thread share its next tick.
  // A thread that has ended answers "disk monitor thread is unavailable",
  // one that drops the request "disk monitor sample was abandoned"; these
  // two are answered only, never published.
  [[nodiscard]] std::optional<core::DiskStop> request_sample();

  // Asks for the sample that checks worker `worker`'s copy once its test
  // has ended, and returns at once. `answer` is called once, on the monitor
  // thread (or here, when the thread has ended): with the stop so far once
  // the worker's reset has reported on its copy, or the next measurement of
  // the whole run has, whichever comes first after this call.
  void request_sample_after_test(std::uint32_t worker, std::function<void(std::optional<core::DiskStop>)> answer);

  // The sample that checks worker `worker`'s copy as it stands when no test
  // has run in it since it was made: judged here and now, with the copy as
  // it was made and the rest as last counted. Before the whole run was
  // measured with the copy in it, `answer` waits for the next measurement.
  void request_sample_of_unused_copy(std::uint32_t worker, std::function<void(std::optional<core::DiskStop>)> answer);

  // Sends Stop and joins the thread within `budget`. True when the thread
  // was joined and had ended normally. A join that outlasts the budget goes
  // on in the background; a later call reports its result without waiting.
  bool stop(std::chrono::nanoseconds budget);

  [[nodiscard]] const DiskStopSignal& stop_signal() const;
  [[nodiscard]] std::shared_ptr<const DiskAccounting> accounting() const;

 private:
  explicit DiskMonitor(std::shared_ptr<DiskMonitorShared> shared);
  std::shared_ptr<DiskMonitorShared> shared_;
};

}  // namespace zorbek::cli::workspace
