#include "cli/workspace/disk_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <vector>

#include "cli/log/pipeline.hpp"

namespace zorbek::cli::workspace {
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
  std::unique_ptr<DiskMeasurer> measurer;
  HeartbeatRefresher refresh_heartbeats;
  util::MonotonicClock clock;
  std::chrono::nanoseconds interval{};
  std::uint64_t max_owned_bytes = 0;
  std::uint64_t min_free_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::function<void(const core::DiskStop&)> on_stop;
};

}  // namespace

// The answer slot of one sample request. This and the request are not
// file-local: the monitor's shared state, named in the header, holds them.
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

  DiskStopSignal signal;
  std::shared_ptr<DiskAccounting> accounting = std::make_shared<DiskAccounting>();

  std::mutex join_mutex;
  std::optional<std::thread> thread;

  std::mutex outcome_mutex;
  std::condition_variable outcome_cv;
  std::uint8_t join_outcome = 0;  // 0 not joined, 1 ended normally, 2 ended abnormally
  std::atomic<bool> body_normal{false};

  void send(DiskSampleRequest request) {
    const std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(request));
    queue_cv.notify_one();
  }
};

namespace {

core::DiskStop publish_stop(MonitorBody& body, DiskMonitorShared& shared, core::DiskStop stop) {
  core::DiskStop merged = shared.signal.publish(std::move(stop));
  if (body.on_stop) {
    body.on_stop(merged);
  }
  return merged;
}

std::optional<core::DiskStop> disk_monitor_tick(MonitorBody& body, DiskMonitorShared& shared) {
  const auto now = body.clock();
  if (!body.last_refresh || now < *body.last_refresh || now - *body.last_refresh >= k_heartbeat_refresh_interval) {
    if (body.refresh_heartbeats) {
      if (auto refreshed = body.refresh_heartbeats(); !refreshed) {
        return publish_stop(body, shared, failure_stop(std::move(refreshed).error()));
      }
    }
    body.last_refresh = now;
  }
  auto sample = body.measurer->measure();
  if (!sample) {
    return publish_stop(body, shared, failure_stop(sample.error().display()));
  }
  if (sample->filesystems.empty()) {
    return publish_stop(body, shared, failure_stop("disk measurement returned no filesystem capacity"));
  }
  std::uint64_t available = UINT64_MAX;
  for (const auto& [key, free] : sample->filesystems) {
    available = std::min(available, free);
  }
  shared.accounting->record(*sample, available);
  const core::DiskObservation observation{sample->owned_bytes, available, sample->measured_in};
  if (auto stop = core::disk_stop_check(body.max_owned_bytes, body.min_free_bytes, observation)) {
    return publish_stop(body, shared, std::move(*stop));
  }
  return shared.signal.current();
}

void disk_monitor_loop(MonitorBody body, const std::shared_ptr<DiskMonitorShared>& shared) {
  log::set_current_thread_name(k_disk_monitor_thread_name);
  for (;;) {
    std::unique_lock lock(shared->queue_mutex);
    shared->queue_cv.wait_for(lock, body.interval, [&] { return !shared->queue.empty(); });
    if (shared->queue.empty()) {
      lock.unlock();
      std::ignore = disk_monitor_tick(body, *shared);
      continue;
    }
    // Every sample asked for before this tick begins is answered by it: the
    // tick is fresh for each of them, and askers that came together (tests
    // of several workers ending at once) wait for one measurement, not one
    // each. A Stop behind them waits its turn.
    std::vector<std::shared_ptr<DiskSampleReply>> asked;
    while (!shared->queue.empty() && shared->queue.front().reply) {
      asked.push_back(std::move(shared->queue.front().reply));
      shared->queue.pop_front();
    }
    lock.unlock();
    if (asked.empty()) {
      return;  // Stop
    }
    const std::optional<core::DiskStop> answer = disk_monitor_tick(body, *shared);
    for (const auto& reply : asked) {
      reply->answer(answer);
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
  MonitorBody body{std::move(setup.measurer),
                   std::move(setup.refresh_heartbeats),
                   std::move(setup.clock),
                   setup.interval,
                   setup.max_owned_bytes,
                   setup.min_free_bytes,
                   std::nullopt,
                   std::move(setup.on_stop)};
  try {
    shared->thread.emplace([body = std::move(body), shared]() mutable {
      try {
        disk_monitor_loop(std::move(body), shared);
        shared->body_normal.store(true);
      } catch (...) {
        shared->body_normal.store(false);
      }
      disk_monitor_exit(*shared);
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
  if (!thread) {
    const std::lock_guard lock(shared_->outcome_mutex);
    return shared_->join_outcome == 1;
  }
  std::thread joiner;
  try {
    joiner = std::thread([held = std::move(*thread), shared = shared_]() mutable {
      held.join();
      const std::lock_guard lock(shared->outcome_mutex);
      shared->join_outcome = shared->body_normal.load() ? 1 : 2;
      shared->outcome_cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(shared_->outcome_mutex);
  if (shared_->outcome_cv.wait_for(lock, budget, [&] { return shared_->join_outcome != 0; })) {
    const bool normal = shared_->join_outcome == 1;
    lock.unlock();
    joiner.join();
    return normal;
  }
  lock.unlock();
  joiner.detach();
  return false;
}

const DiskStopSignal& DiskMonitor::stop_signal() const { return shared_->signal; }

std::shared_ptr<const DiskAccounting> DiskMonitor::accounting() const { return shared_->accounting; }

}  // namespace zorbek::cli::workspace
