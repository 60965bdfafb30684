#pragma once
// The run metrics document written when --metrics names a file: run time,
// the timed stages, each worker's time, and the counts of discovered
// candidates and executed test processes; and the consistency check every
// document passes before it is written.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace zorbek::core {

inline constexpr std::uint32_t k_run_metrics_schema_version = 1;

struct StageMetrics {
  std::string name;  // "targets", "preflight", "copy", "baseline", "analysis", "mutants", "cleanup"
  std::uint64_t elapsed_ms = 0;
  bool operator==(const StageMetrics&) const = default;
};

struct WorkerMetrics {
  std::uint32_t worker = 0;
  std::uint64_t busy_ms = 0;        // time with a test process running
  std::uint64_t queue_wait_ms = 0;  // time from queueing a process to its start
  std::uint64_t processes = 0;      // processes counted as executed here
  bool operator==(const WorkerMetrics&) const = default;
};

struct RunMetrics {
  std::uint32_t schema_version = k_run_metrics_schema_version;
  std::string run_id;
  std::uint64_t elapsed_ms = 0;
  std::vector<StageMetrics> stages;    // ascending byte order of names
  std::vector<WorkerMetrics> workers;  // ascending worker number
  std::uint64_t discovered = 0;
  std::uint64_t executed = 0;
  bool operator==(const RunMetrics&) const = default;
};

// A violation: a message, or one of the three counted mismatches with their numbers.
struct RunMetricsError {
  enum class Kind : std::uint8_t {
    Message,
    ExecutedExceedsDiscovered,  // first = executed, second = discovered
    ProcessCountOverflow,
    ProcessCountMismatch,  // first = the workers' sum, second = executed
  };
  Kind kind = Kind::Message;
  std::string message;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const RunMetricsError&) const = default;
};

// JSON form: one compact object, keys in declared order.
constexpr auto json_record(json::Tag<StageMetrics>) {
  return json::record<StageMetrics>("StageMetrics", json::UnknownKeys::ignore, json::field("name", &StageMetrics::name),
                                    json::field("elapsed_ms", &StageMetrics::elapsed_ms));
}

constexpr auto json_record(json::Tag<WorkerMetrics>) {
  using W = WorkerMetrics;
  return json::record<W>("WorkerMetrics", json::UnknownKeys::ignore, json::field("worker", &W::worker),
                         json::field("busy_ms", &W::busy_ms), json::field("queue_wait_ms", &W::queue_wait_ms),
                         json::field("processes", &W::processes));
}

constexpr auto json_record(json::Tag<RunMetrics>) {
  using M = RunMetrics;
  return json::record<M>("RunMetrics", json::UnknownKeys::ignore, json::field("schema_version", &M::schema_version),
                         json::field("run_id", &M::run_id), json::field("elapsed_ms", &M::elapsed_ms),
                         json::field("stages", &M::stages), json::field("workers", &M::workers),
                         json::field("discovered", &M::discovered), json::field("executed", &M::executed));
}

// Writes the document compactly (the file writer adds the final newline).
void run_metrics_to_json(json::Writer& w, const RunMetrics& metrics);

std::string run_metrics_error_display(const RunMetricsError& error);

// The first violation in the documented order; never changes the record.
[[nodiscard]] std::expected<void, RunMetricsError> validate_run_metrics(const RunMetrics& metrics);

}  // namespace zorbek::core
