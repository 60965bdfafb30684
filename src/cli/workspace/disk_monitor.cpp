#include "cli/workspace/disk_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/log/pipeline.hpp"

namespace zorbek::cli::workspace {

using DiskTimePoint = std::chrono::steady_clock::time_point;

namespace {

core::DiskStop failure_stop(std::string message) {
  return core::DiskStop{
      "disk.measurement.failed", {}, std::move(message), std::nullopt, core::DiskStopCode::measurement_failed};
}

bool same_finding(const core::DiskSecondary& a, const core::DiskSecondary& b) {
  const auto* oa = std::get_if<core::DiskSecondary::Observation>(&a.finding);
  const auto* ob = std::get_if<core::DiskSecondary::Observation>(&b.finding);
  if (oa != nullptr && ob != nullptr) {
    return oa->reason == ob->reason && oa->value.owned_bytes == ob->value.owned_bytes &&
           oa->value.available_bytes == ob->value.available_bytes;
  }
  return a == b;
}

bool names_primary(const core::DiskStop& primary, const core::DiskSecondary& candidate) {
  if (const auto* o = std::get_if<core::DiskSecondary::Observation>(&candidate.finding)) {
    return primary.observation && primary.stop_code == o->reason &&
           primary.observation->owned_bytes == o->value.owned_bytes &&
           primary.observation->available_bytes == o->value.available_bytes;
  }
  const auto& e = std::get<core::DiskSecondary::Error>(candidate.finding);
  return primary.code == e.code && primary.message && *primary.message == e.message;
}

// State owned by the monitor thread alone.
struct MonitorBody {
  HeartbeatRefresher refresh_heartbeats;
  util::MonotonicClock clock;
  std::chrono::nanoseconds interval{};
  std::optional<DiskTimePoint> last_refresh;
  std::shared_ptr<CopyFootprints> footprints;
  std::optional<DiskTimePoint> last_measured;  // when the latest whole measurement ended, on the steady clock
  std::optional<DiskTimePoint> last_checked;   // when the latest measurement or free-space check ended
  std::chrono::nanoseconds last_cost{0};       // how long the latest whole measurement took, by its own account
};

// How long the thread waits after a whole measurement before it measures
// the whole run again: the interval, or longer when the walk is dear, so
// that it never takes more than a tenth of a core however large the copies
// grow. The free space is still checked every interval.
std::chrono::nanoseconds disk_monitor_gap(const MonitorBody& body) {
  return std::max(body.interval, k_disk_measurement_cost_factor * body.last_cost);
}

}  // namespace

// These types are not file-local: the monitor's shared state, named in the
// header, holds them.

// A worker copy the monitor counts apart: what it holds as the latest
// measurement or report found it, and since when.
struct DiskCountedCopy {
  std::uint32_t worker = 0;
  std::string root_path;
  CopyFootprint held;
  DiskTimePoint since{};
  std::uint64_t root_depth = 2;  // a run root's child's "workspace"
};

// A sample asked for after a worker's test, waiting for the worker's
// report or the next measurement of the whole run.
struct DiskParkedSample {
  std::uint32_t worker = 0;
  DiskTimePoint asked{};
  std::function<void(std::optional<core::DiskStop>)> answer;
};

// The answer slot of one sample request.
struct DiskSampleReply {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  bool dropped = false;
  std::optional<core::DiskStop> value;

  void answer(std::optional<core::DiskStop> stop) {
    const std::lock_guard lock(mutex);
    value = std::move(stop);
    answered = true;
    cv.notify_all();
  }
  void drop() {
    const std::lock_guard lock(mutex);
    dropped = true;
    cv.notify_all();
  }
};

struct DiskSampleRequest {
  std::shared_ptr<DiskSampleReply> reply;  // empty: Stop
};

struct DiskMonitorShared {
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<DiskSampleRequest> queue;
  bool thread_ended = false;

  // What judges a sample on whichever thread takes it (the monitor's for a
  // measurement, a reset's for its report): the limits, the stop's
  // listener, and the measurer, whose free-space query any thread may make.
  std::shared_ptr<DiskMeasurer> measurer;
  std::uint64_t max_owned_bytes = 0;
  std::uint64_t min_free_bytes = 0;
  std::function<void(const core::DiskStop&)> on_stop;
  util::MonotonicClock clock;

  // The copies counted apart, the rest of the run, and the samples waiting
  // for a report. Held only to read or update them: no call out under it.
  std::mutex ledger_mutex;
  std::optional<CopyFootprint> rest;  // outside the copies, at the latest measurement
  std::map<CopyRootId, DiskCountedCopy> copies;
  std::vector<DiskParkedSample> parked;
  bool ledger_closed = false;  // the thread has ended: no sample waits any longer

  DiskStopSignal signal;
  std::shared_ptr<DiskAccounting> accounting = std::make_shared<DiskAccounting>();

  std::mutex join_mutex;
  std::optional<std::thread> thread;

  // Set by the thread itself as the last thing it does, so that stopping
  // needs no thread of its own to learn of the end: a join that waits for
  // it cannot fail to start when the process may start no more threads.
  std::mutex outcome_mutex;
  std::condition_variable outcome_cv;
  std::uint8_t join_outcome = 0;  // 0 still running, 1 ended normally, 2 ended abnormally

  void mark_ended(bool normal) {
    const std::lock_guard lock(outcome_mutex);
    join_outcome = normal ? 1 : 2;
    outcome_cv.notify_all();
  }

  void send(DiskSampleRequest request) {
    const std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(request));
    queue_cv.notify_one();
  }
};

namespace {

core::DiskStop publish_stop(DiskMonitorShared& shared, core::DiskStop stop) {
  core::DiskStop merged = shared.signal.publish(std::move(stop));
  if (shared.on_stop) {
    shared.on_stop(merged);
  }
  return merged;
}

// What every sample does once it has its figures: checks them, counts them
// and stops the run at a limit.
std::optional<core::DiskStop> disk_monitor_judge(DiskMonitorShared& shared, const DiskSample& sample) {
  if (sample.filesystems.empty()) {
    return publish_stop(shared, failure_stop("disk measurement returned no filesystem capacity"));
  }
  std::uint64_t available = UINT64_MAX;
  for (const auto& [key, free] : sample.filesystems) {
    available = std::min(available, free);
  }
  shared.accounting->record(sample, available);
  const core::DiskObservation observation{sample.owned_bytes, available, sample.measured_in};
  if (auto stop = core::disk_stop_check(shared.max_owned_bytes, shared.min_free_bytes, observation)) {
    return publish_stop(shared, std::move(*stop));
  }
  return shared.signal.current();
}

core::Duration duration_of(std::chrono::nanoseconds span) {
  const auto ns = std::max<std::int64_t>(span.count(), 0);
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Takes out the samples waiting for worker `worker` (any worker when none)
// that were asked for before `by` (a report's walk that began at `by`
// answers one asked at that instant, a measurement that began then does
// not: it may have begun before the test ended); the ledger mutex is held.
std::vector<DiskParkedSample> take_parked(DiskMonitorShared& shared, std::optional<std::uint32_t> worker,
                                          DiskTimePoint by, bool at_by) {
  std::vector<DiskParkedSample> taken;
  std::erase_if(shared.parked, [&](DiskParkedSample& parked) {
    if ((worker && parked.worker != *worker) || parked.asked > by || (!at_by && parked.asked == by)) {
      return false;
    }
    taken.push_back(std::move(parked));
    return true;
  });
  return taken;
}

void answer_all(std::vector<DiskParkedSample>& parked, const std::optional<core::DiskStop>& answer) {
  for (DiskParkedSample& sample : parked) {
    sample.answer(answer);
  }
}

// Refreshes the heartbeats when they are due; a failure is the stop.
std::optional<core::DiskStop> disk_monitor_refresh(MonitorBody& body, DiskMonitorShared& shared, DiskTimePoint now) {
  if (!body.last_refresh || now < *body.last_refresh || now - *body.last_refresh >= k_heartbeat_refresh_interval) {
    if (body.refresh_heartbeats) {
      if (auto refreshed = body.refresh_heartbeats(); !refreshed) {
        return publish_stop(shared, failure_stop(std::move(refreshed).error()));
      }
    }
    body.last_refresh = now;
  }
  return std::nullopt;
}

// A measurement of the whole run (one tick), on the monitor thread. The
// copies it counts apart take their share from it unless a report since
// its beginning has a later one.
std::optional<core::DiskStop> disk_monitor_tick(MonitorBody& body, DiskMonitorShared& shared) {
  const auto now = body.clock();
  body.last_cost = std::chrono::nanoseconds(0);
  if (auto failed = disk_monitor_refresh(body, shared, now)) {
    return failed;
  }
  std::set<CopyRootId> counted;
  if (body.footprints) {
    const auto registered = body.footprints->copies();
    const std::lock_guard lock(shared.ledger_mutex);
    std::erase_if(shared.copies, [&](const auto& entry) { return !registered.contains(entry.first); });
    for (const auto& [root, copy] : registered) {
      shared.copies.try_emplace(root, DiskCountedCopy{copy.worker, copy.root_path, copy.made, now});
      counted.insert(root);
    }
  }
  auto measured = shared.measurer->measure_parts(counted);
  if (!measured) {
    return publish_stop(shared, failure_stop(measured.error().display()));
  }
  {
    CopyFootprint rest{measured->entries, measured->sample.owned_bytes, 0, {}};
    const std::lock_guard lock(shared.ledger_mutex);
    for (const auto& [root, part] : measured->copies) {
      rest.entries -= std::min(rest.entries, part.held.entries);
      rest.bytes -= std::min(rest.bytes, part.held.bytes);
      if (auto copy = shared.copies.find(root); copy != shared.copies.end() && copy->second.since <= now) {
        copy->second.held = part.held;
        copy->second.root_depth = part.root_depth;
        copy->second.since = now;
      }
    }
    shared.rest = rest;
  }
  body.last_cost = std::chrono::seconds(static_cast<std::int64_t>(measured->sample.measured_in.secs)) +
                   std::chrono::nanoseconds(measured->sample.measured_in.nanos);
  return disk_monitor_judge(shared, measured->sample);
}

// The sample made of counts instead of a walk: the whole run's `whole`,
// of which `copy` is the share of the copy at `root_path` (`root_depth`
// below its run root), taken in `took`. It fails where a measurement of the
// same tree would, and queries the free space once.
std::optional<core::DiskStop> disk_monitor_judge_counts(DiskMonitorShared& shared, const CopyFootprint& whole,
                                                        const CopyFootprint& copy, std::uint64_t root_depth,
                                                        const std::string& root_path, std::chrono::nanoseconds took) {
  std::optional<core::DiskStop> answer;
  if (copy.deepest + root_depth > k_scan_depth_limit) {
    // A measurement fails at the first directory below the limit: on the
    // way to the deepest one, the one a level below it.
    std::string_view first_too_deep(copy.deepest_path);
    std::uint64_t components = k_scan_depth_limit + 1 - std::min(root_depth, k_scan_depth_limit);
    for (std::size_t at = 0; at < first_too_deep.size(); ++at) {
      if (first_too_deep[at] == '/' && --components == 0) {
        first_too_deep = first_too_deep.substr(0, at);
        break;
      }
    }
    answer = publish_stop(shared, failure_stop(fmt::format("owned workspace depth exceeds {}: {}/{}",
                                                           k_scan_depth_limit, root_path, first_too_deep)));
  } else if (whole.entries > k_scan_entry_limit) {
    answer = publish_stop(shared, failure_stop("owned workspace entry count exceeds 250000"));
  } else if (whole.bytes == UINT64_MAX) {
    answer = publish_stop(shared, failure_stop("owned workspace byte count overflow"));
  } else if (auto free = shared.measurer->capacity(); !free) {
    answer = publish_stop(shared, failure_stop(free.error().display()));
  } else {
    answer = disk_monitor_judge(shared, DiskSample{duration_of(took), whole.bytes, std::move(*free)});
  }
  return answer;
}

// The check between two measurements of the whole run: the free space now,
// with the owned bytes as the latest measurement and reports counted them
// (each already judged when it was counted). Before the first measurement
// there is nothing to count with: false, and the thread measures instead.
bool disk_monitor_check_free(MonitorBody& body, DiskMonitorShared& shared) {
  const auto began = body.clock();
  if (disk_monitor_refresh(body, shared, began)) {
    return true;
  }
  CopyFootprint whole;
  {
    const std::lock_guard lock(shared.ledger_mutex);
    if (!shared.rest) {
      return false;
    }
    whole = *shared.rest;
    for (const auto& [root, copy] : shared.copies) {
      whole.add(copy.held);
    }
  }
  if (auto free = shared.measurer->capacity(); !free) {
    publish_stop(shared, failure_stop(free.error().display()));
  } else {
    std::ignore =
        disk_monitor_judge(shared, DiskSample{duration_of(body.clock() - began), whole.bytes, std::move(*free)});
  }
  return true;
}

// The sample a copy's report makes, on the reporting thread: the copy as
// the test left it, everything else as last counted. It answers the
// samples waiting for that worker that were asked for before the report's
// walk began. A copy that is not counted apart, or a run not yet measured,
// makes none: the next measurement answers them.
void disk_monitor_take_report(DiskMonitorShared& shared, const CopyReport& report) {
  CopyFootprint whole;
  std::uint64_t root_depth = 0;
  std::string root_path;
  std::vector<DiskParkedSample> waiting;
  {
    const std::lock_guard lock(shared.ledger_mutex);
    const auto reported = shared.copies.find(report.root);
    if (reported == shared.copies.end() || !shared.rest || shared.ledger_closed) {
      return;
    }
    whole = *shared.rest;
    for (const auto& [root, copy] : shared.copies) {
      whole.add(root == report.root ? report.left : copy.held);
    }
    root_depth = reported->second.root_depth;
    root_path = reported->second.root_path;
    const DiskTimePoint ended = report.began + report.walked;
    if (reported->second.since <= ended) {
      reported->second.held = report.reset;
      reported->second.since = ended;
    }
    waiting = take_parked(shared, report.worker, report.began, true);
  }
  answer_all(waiting, disk_monitor_judge_counts(shared, whole, report.left, root_depth, root_path, report.walked));
}

// How long the thread may sleep before a measurement or a check of the
// free space falls due, on the steady clock (as every wait), at most one
// interval.
std::chrono::nanoseconds disk_monitor_rest(const MonitorBody& body, DiskTimePoint now) {
  if (!body.last_measured || !body.last_checked) {
    return body.interval;
  }
  const DiskTimePoint due = std::min(*body.last_measured + disk_monitor_gap(body), *body.last_checked + body.interval);
  return now >= due ? std::chrono::nanoseconds(0) : std::min(std::chrono::nanoseconds(due - now), body.interval);
}

bool disk_monitor_measurement_due(const MonitorBody& body, DiskTimePoint now) {
  return !body.last_measured || now >= *body.last_measured + disk_monitor_gap(body);
}

void disk_monitor_loop(MonitorBody& body, const std::shared_ptr<DiskMonitorShared>& shared) {
  log::set_current_thread_name(k_disk_monitor_thread_name);
  for (;;) {
    std::unique_lock lock(shared->queue_mutex);
    // The whole run is measured one gap after the last measurement ended,
    // however many samples were asked for meanwhile; the free space is
    // checked one interval after the last measurement or check.
    shared->queue_cv.wait_for(lock, disk_monitor_rest(body, std::chrono::steady_clock::now()),
                              [&] { return !shared->queue.empty(); });
    // Every sample asked for before this tick begins is answered by it: the
    // tick is fresh for each of them, and askers that came together (tests
    // of several workers ending at once) wait for one measurement, not one
    // each. A Stop behind them waits its turn.
    std::vector<std::shared_ptr<DiskSampleReply>> asked;
    bool stop = false;
    while (!shared->queue.empty() && !stop) {
      std::shared_ptr<DiskSampleReply> reply = std::move(shared->queue.front().reply);
      shared->queue.pop_front();
      stop = !reply;
      if (reply) {
        asked.push_back(std::move(reply));
      }
    }
    lock.unlock();
    // A Stop that nobody waits behind ends the thread at once, whatever
    // falls due: the run is over, and a walk of the whole run would only
    // delay its end.
    if (stop && asked.empty()) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!asked.empty() || disk_monitor_measurement_due(body, now)) {
      const auto began = body.clock();
      const std::optional<core::DiskStop> answer = disk_monitor_tick(body, *shared);
      body.last_measured = std::chrono::steady_clock::now();
      body.last_checked = body.last_measured;
      for (const auto& reply : asked) {
        reply->answer(answer);
      }
      std::vector<DiskParkedSample> waiting;
      {
        const std::lock_guard ledger(shared->ledger_mutex);
        waiting = take_parked(*shared, std::nullopt, began, false);
      }
      answer_all(waiting, answer);
    } else if (disk_monitor_rest(body, now) == std::chrono::nanoseconds(0)) {
      if (!disk_monitor_check_free(body, *shared)) {
        body.last_measured.reset();  // nothing counted yet: measure next
      }
      body.last_checked = std::chrono::steady_clock::now();
    }
    if (stop) {
      return;
    }
  }
}

// Runs on the monitor thread after its loop, however it ended: requests
// still queued are dropped (their askers learn it) and the signal closes.
void disk_monitor_exit(DiskMonitorShared& shared) {
  std::deque<DiskSampleRequest> left;
  {
    const std::lock_guard lock(shared.queue_mutex);
    shared.thread_ended = true;
    left.swap(shared.queue);
  }
  for (auto& request : left) {
    if (request.reply) {
      request.reply->drop();
    }
  }
  std::vector<DiskParkedSample> parked;
  {
    const std::lock_guard lock(shared.ledger_mutex);
    shared.ledger_closed = true;
    parked.swap(shared.parked);
  }
  answer_all(parked, failure_stop("disk monitor sample was abandoned"));
  shared.signal.close();
}

}  // namespace

core::DiskStop merge_disk_stop(std::optional<core::DiskStop>& current, core::DiskStop stop) {
  if (!current) {
    current = stop;
    return stop;
  }
  std::vector<core::DiskSecondary> candidates;
  if (stop.observation) {
    candidates.push_back({core::DiskSecondary::Observation{stop.stop_code, *stop.observation}});
  } else if (stop.message) {
    candidates.push_back({core::DiskSecondary::Error{stop.code, *stop.message}});
  }
  candidates.insert(candidates.end(), stop.secondaries.begin(), stop.secondaries.end());
  for (auto& candidate : candidates) {
    const bool listed = std::any_of(current->secondaries.begin(), current->secondaries.end(),
                                    [&](const core::DiskSecondary& s) { return same_finding(s, candidate); });
    if (!listed && !names_primary(*current, candidate)) {
      current->secondaries.push_back(std::move(candidate));
    }
  }
  return *current;
}

std::optional<core::DiskStop> DiskStopSignal::current() const {
  const std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t DiskStopSignal::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

bool DiskStopSignal::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

bool DiskStopSignal::wait_changed(std::uint64_t seen_version, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ || version_ != seen_version; });
}

core::DiskStop DiskStopSignal::publish(core::DiskStop stop) {
  const std::lock_guard lock(mutex_);
  core::DiskStop merged = merge_disk_stop(value_, std::move(stop));
  ++version_;
  changed_.notify_all();
  return merged;
}

void DiskStopSignal::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::expected<DiskMonitor, DiskMeasureError> DiskMonitor::start(DiskMonitorSetup setup) {
  auto shared = std::make_shared<DiskMonitorShared>();
  shared->measurer = std::move(setup.measurer);
  shared->max_owned_bytes = setup.max_owned_bytes;
  shared->min_free_bytes = setup.min_free_bytes;
  shared->on_stop = std::move(setup.on_stop);
  shared->clock = setup.clock;
  MonitorBody body;
  body.refresh_heartbeats = std::move(setup.refresh_heartbeats);
  body.clock = std::move(setup.clock);
  body.interval = setup.interval;
  body.footprints = std::move(setup.footprints);
  if (body.footprints) {
    // A report is judged where it is made; one made after the monitor has
    // gone is dropped.
    body.footprints->listen([weak = std::weak_ptr<DiskMonitorShared>(shared)](const CopyReport& report) {
      if (const auto alive = weak.lock()) {
        disk_monitor_take_report(*alive, report);
      }
    });
    // A settle is the measurer's: it holds the copy at its figure instead
    // of walking it for the write that was zorbek's own.
    body.footprints->listen_settles(
        [weak = std::weak_ptr<DiskMonitorShared>(shared)](CopyRootId root, const CopyFootprint& held) {
          if (const auto alive = weak.lock()) {
            std::ignore = alive->measurer->settle(root, held);
          }
        });
  }
  try {
    shared->thread.emplace([body = std::move(body), shared]() mutable {
      bool normal = false;
      try {
        disk_monitor_loop(body, shared);
        normal = true;
      } catch (...) {
      }
      disk_monitor_exit(*shared);
      // The measurer's handles and the roots are let go before the end is
      // told: once stop() has heard of it, the thread holds nothing more.
      { MonitorBody gone = std::move(body); }
      shared->mark_ended(normal);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(
        DiskMeasureError{DiskMeasureError::Kind::Os, error.code().value(), "disk monitor thread could not start"});
  }
  DiskMonitor monitor(std::move(shared));
  std::ignore = monitor.request_sample();
  return monitor;
}

DiskMonitor::DiskMonitor(std::shared_ptr<DiskMonitorShared> shared) : shared_(std::move(shared)) {}
DiskMonitor::DiskMonitor(DiskMonitor&&) noexcept = default;
DiskMonitor& DiskMonitor::operator=(DiskMonitor&&) noexcept = default;

DiskMonitor::~DiskMonitor() {
  if (!shared_) {
    return;
  }
  shared_->send(DiskSampleRequest{});
  const std::lock_guard lock(shared_->join_mutex);
  if (shared_->thread) {
    shared_->thread->detach();
    shared_->thread.reset();
  }
}

void DiskMonitor::request_sample_after_test(std::uint32_t worker,
                                            std::function<void(std::optional<core::DiskStop>)> answer) {
  {
    const std::lock_guard lock(shared_->ledger_mutex);
    if (!shared_->ledger_closed) {
      shared_->parked.push_back(DiskParkedSample{worker, shared_->clock(), std::move(answer)});
      return;
    }
  }
  answer(failure_stop("disk monitor thread is unavailable"));
}

void DiskMonitor::request_sample_of_unused_copy(std::uint32_t worker,
                                                std::function<void(std::optional<core::DiskStop>)> answer) {
  CopyFootprint whole;
  CopyFootprint copy;
  std::uint64_t root_depth = 0;
  std::string root_path;
  {
    const std::lock_guard lock(shared_->ledger_mutex);
    if (shared_->ledger_closed) {
      answer(failure_stop("disk monitor thread is unavailable"));
      return;
    }
    const auto counted = std::find_if(shared_->copies.begin(), shared_->copies.end(),
                                      [&](const auto& entry) { return entry.second.worker == worker; });
    if (counted == shared_->copies.end() || !shared_->rest) {
      shared_->parked.push_back(DiskParkedSample{worker, shared_->clock(), std::move(answer)});
      return;
    }
    whole = *shared_->rest;
    for (const auto& [root, held] : shared_->copies) {
      whole.add(held.held);
    }
    copy = counted->second.held;
    root_depth = counted->second.root_depth;
    root_path = counted->second.root_path;
  }
  answer(disk_monitor_judge_counts(*shared_, whole, copy, root_depth, root_path, std::chrono::nanoseconds(0)));
}

std::optional<core::DiskStop> DiskMonitor::request_sample() {
  auto reply = std::make_shared<DiskSampleReply>();
  {
    const std::lock_guard lock(shared_->queue_mutex);
    if (shared_->thread_ended) {
      return failure_stop("disk monitor thread is unavailable");
    }
    shared_->queue.push_back(DiskSampleRequest{reply});
    shared_->queue_cv.notify_one();
  }
  std::unique_lock lock(reply->mutex);
  reply->cv.wait(lock, [&] { return reply->answered || reply->dropped; });
  if (!reply->answered) {
    return failure_stop("disk monitor sample was abandoned");
  }
  return std::move(reply->value);
}

bool DiskMonitor::stop(std::chrono::nanoseconds budget) {
  shared_->send(DiskSampleRequest{});
  std::optional<std::thread> thread;
  {
    const std::lock_guard lock(shared_->join_mutex);
    thread.swap(shared_->thread);
  }
  std::unique_lock lock(shared_->outcome_mutex);
  if (!thread) {
    return shared_->join_outcome == 1;
  }
  // The thread tells of its end itself, so the wait needs no other thread;
  // once it has, the join only waits for the thread to leave.
  if (shared_->outcome_cv.wait_for(lock, budget, [&] { return shared_->join_outcome != 0; })) {
    const bool normal = shared_->join_outcome == 1;
    lock.unlock();
    thread->join();
    return normal;
  }
  lock.unlock();
  // Still measuring: it ends by itself after its tick, and tells a later
  // call how.
  thread->detach();
  return false;
}

const DiskStopSignal& DiskMonitor::stop_signal() const { return shared_->signal; }

std::shared_ptr<const DiskAccounting> DiskMonitor::accounting() const { return shared_->accounting; }

}  // namespace zorbek::cli::workspace
