/*
 * Checks a finished run's metrics for internal consistency and turns the first violation into
 * readable text. The check goes from cheap header fields through the stages and workers to the
 * run's counts, and stops at the first failure. Plain violations carry finished text, while count
 * mismatches carry a kind and two numbers that are formatted only on display.
 */
#include "core/metrics.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

using MetricsKind = RunMetricsError::Kind;

std::unexpected<RunMetricsError> message(std::string text) {
  return std::unexpected(RunMetricsError{MetricsKind::Message, std::move(text)});
}

// The ordering loop runs after this one, so worker IDs 3, 1, 3 are reported as a duplicate, not as
// misordered.
std::expected<void, RunMetricsError> check_workers(const RunMetrics& m) {
  std::set<std::uint32_t> seen;
  for (const auto& w : m.workers) {
    if (!seen.insert(w.worker).second) {
      return message(fmt::format("duplicate worker metric {}", w.worker));
    }
    if (w.busy_ms > m.elapsed_ms) {
      return message(fmt::format("worker {} busy time exceeds run elapsed time", w.worker));
    }
    if (w.queue_wait_ms > m.elapsed_ms) {
      return message(fmt::format("worker {} queue wait time exceeds run elapsed time", w.worker));
    }
    std::uint64_t combined = 0;
    // Each part may fit while the sum does not: with 100 ms elapsed, 60 busy and 50 waiting give
    // 110 and fail. The overflow test comes first because a wrapped sum could look small enough.
    if (__builtin_add_overflow(w.busy_ms, w.queue_wait_ms, &combined) || combined > m.elapsed_ms) {
      return message(fmt::format("worker {} combined busy and queue wait time exceeds run elapsed time", w.worker));
    }
  }
  for (std::size_t i = 1; i < m.workers.size(); ++i) {
    if (m.workers[i].worker <= m.workers[i - 1].worker) {
      return message("worker metrics must be ordered by worker ID");
    }
  }
  return {};
}

}  // namespace

std::string run_metrics_error_display(const RunMetricsError& e) {
  switch (e.kind) {
    case MetricsKind::Message: return e.message;
    case MetricsKind::ExecutedExceedsDiscovered:
      return fmt::format("executed process count {} exceeds discovered candidate count {}", e.first, e.second);
    case MetricsKind::ProcessCountOverflow: return "worker process count overflow";
    case MetricsKind::ProcessCountMismatch:
      return fmt::format("worker process count {} does not match executed process count {}", e.first, e.second);
  }
  util::fatal_internal("unknown run metrics error");
}

void run_metrics_to_json(json::Writer& w, const RunMetrics& metrics) { json::write(w, metrics); }

std::expected<void, RunMetricsError> validate_run_metrics(const RunMetrics& m) {
  if (m.schema_version != k_run_metrics_schema_version) {
    return message(fmt::format("unsupported metrics schema version {}", m.schema_version));
  }
  if (m.run_id.empty()) {
    return message("run ID must not be empty");
  }
  // The views point into the caller's stage names, which stay unchanged during the check.
  std::set<std::string_view> stage_names;
  for (const auto& stage : m.stages) {
    if (!stage_names.insert(stage.name).second) {
      return message(fmt::format("duplicate stage metric {}", stage.name));
    }
    if (stage.elapsed_ms > m.elapsed_ms) {
      return message(fmt::format("stage {} elapsed time exceeds run elapsed time", stage.name));
    }
  }
  if (auto workers = check_workers(m); !workers) {
    return workers;
  }
  if (m.executed > m.discovered) {
    return std::unexpected(RunMetricsError{MetricsKind::ExecutedExceedsDiscovered, {}, m.executed, m.discovered});
  }
  std::uint64_t processes = 0;
  // With no workers the sum stays 0, so the record passes only if executed is 0 too.
  for (const auto& w : m.workers) {
    if (__builtin_add_overflow(processes, w.processes, &processes)) {
      return std::unexpected(RunMetricsError{MetricsKind::ProcessCountOverflow});
    }
  }
  if (processes != m.executed) {
    return std::unexpected(RunMetricsError{MetricsKind::ProcessCountMismatch, {}, processes, m.executed});
  }
  return {};
}

}  // namespace zorbek::core
