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

// How one worker spent the mutant stage, by what held it. The parts other
// than elapsed_ms add up to elapsed_ms (whole milliseconds each, so they may
// fall short by a few): nothing of a worker's time is left unaccounted.
struct WorkerStageTime {
  std::uint32_t worker = 0;
  std::uint64_t elapsed_ms = 0;        // the stage's whole time
  std::uint64_t test_ms = 0;           // the test process, from its spawn until its output was drained
  std::uint64_t process_ms = 0;        // the process task around it: environment, output directory, process group
  std::uint64_t apply_ms = 0;          // loading the candidate and writing the mutation into the copy
  std::uint64_t reset_ms = 0;          // restoring the copy after the mutant
  std::uint64_t blocking_wait_ms = 0;  // a workspace job waiting for a thread of the blocking pool
  std::uint64_t disk_check_ms = 0;     // the disk guard's sample before a test starts and after it ends
  std::uint64_t report_ms = 0;         // its mutant's report events, waiting for the loop and being written
  std::uint64_t session_ms = 0;        // session effects of its mutant (persisting or loading a result)
  std::uint64_t loop_wait_ms = 0;      // an effect or a completion waiting for the loop to take it
  std::uint64_t idle_ms = 0;           // nothing left for it to do
  bool operator==(const WorkerStageTime&) const = default;
};

struct RunMetrics {
  std::uint32_t schema_version = k_run_metrics_schema_version;
  std::string run_id;
  std::uint64_t elapsed_ms = 0;
  std::vector<StageMetrics> stages;    // ascending byte order of names
  std::vector<WorkerMetrics> workers;  // ascending worker number
  std::uint64_t discovered = 0;
  std::uint64_t executed = 0;
  // Every worker of a finished mutant stage, by worker number; left out of
  // the document when empty.
  std::vector<WorkerStageTime> mutant_stage;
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

constexpr auto json_record(json::Tag<WorkerStageTime>) {
  using W = WorkerStageTime;
  return json::record<W>("WorkerStageTime", json::UnknownKeys::ignore, json::field("worker", &W::worker),
                         json::field("elapsed_ms", &W::elapsed_ms), json::field("test_ms", &W::test_ms),
                         json::field("process_ms", &W::process_ms), json::field("apply_ms", &W::apply_ms),
                         json::field("reset_ms", &W::reset_ms), json::field("blocking_wait_ms", &W::blocking_wait_ms),
                         json::field("disk_check_ms", &W::disk_check_ms), json::field("report_ms", &W::report_ms),
                         json::field("session_ms", &W::session_ms), json::field("loop_wait_ms", &W::loop_wait_ms),
                         json::field("idle_ms", &W::idle_ms));
}

constexpr auto json_record(json::Tag<RunMetrics>) {
  using M = RunMetrics;
  return json::record<M>("RunMetrics", json::UnknownKeys::ignore, json::field("schema_version", &M::schema_version),
                         json::field("run_id", &M::run_id), json::field("elapsed_ms", &M::elapsed_ms),
                         json::field("stages", &M::stages), json::field("workers", &M::workers),
                         json::field("discovered", &M::discovered), json::field("executed", &M::executed),
                         json::field("mutant_stage", &M::mutant_stage, json::omit_when_empty));
}

// Writes the document compactly (the file writer adds the final newline).
void run_metrics_to_json(json::Writer& w, const RunMetrics& metrics);

std::string run_metrics_error_display(const RunMetricsError& error);

// The first violation in the documented order; never changes the record.
[[nodiscard]] std::expected<void, RunMetricsError> validate_run_metrics(const RunMetrics& metrics);

}  // namespace zorbek::core
