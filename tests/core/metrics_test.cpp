/*
 * Checks which inconsistencies in run metrics the validator refuses, and in what precedence, and
 * then the exact JSON written for such metrics. The validation table starts each row from one
 * document that passes, applies a small change and compares the message that comes back. The JSON
 * part compares whole strings, so key order and the absence of blanks are part of what is fixed
 * here.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zorbek::core {
namespace {

// Sits on the limits on purpose: stage copy takes all 100 ms, worker 1 has 60 + 40 = 100 ms, and
// the workers' 2 + 1 processes equal the 3 executed. One more on any of these breaks a rule, and
// several rows below rely on that.
RunMetrics valid() {
  RunMetrics m;
  m.run_id = "r";
  m.elapsed_ms = 100;
  m.stages = {{"baseline", 40}, {"copy", 100}};
  m.workers = {{1, 60, 40, 2}, {2, 10, 0, 1}};
  m.discovered = 5;
  m.executed = 3;
  return m;
}

TEST(ValidateRunMetrics, Violations) {
  constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    std::function<void(RunMetrics&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid with equal bounds", [](RunMetrics&) {}, ""},
      {"empty document",
       [](RunMetrics& m) {
         m = RunMetrics{};
         m.run_id = "r";
       },
       ""},
      {"schema first",
       [](RunMetrics& m) {
         // Two faults at once: the expected message shows that the schema version is checked
         // before the run ID.
         m.schema_version = 2;
         m.run_id.clear();
       },
       "unsupported metrics schema version 2"},
      {"empty run id", [](RunMetrics& m) { m.run_id.clear(); }, "run ID must not be empty"},
      {"duplicate stage",
       [](RunMetrics& m) {
         m.stages = {{"copy", 1}, {"copy", 2}};
       },
       "duplicate stage metric copy"},
      {"stage too long", [](RunMetrics& m) { m.stages[0].elapsed_ms = 101; },
       "stage baseline elapsed time exceeds run elapsed time"},
      {"duplicate worker before order", [](RunMetrics& m) { m.workers[1].worker = 1; }, "duplicate worker metric 1"},
      {"busy", [](RunMetrics& m) { m.workers[0].busy_ms = 101; }, "worker 1 busy time exceeds run elapsed time"},
      {"queue wait",
       [](RunMetrics& m) {
         // A queue wait of 101 breaks both its own limit and the combined one, so the message
         // shows that the single check comes first.
         m.workers[0].busy_ms = 0;
         m.workers[0].queue_wait_ms = 101;
       },
       "worker 1 queue wait time exceeds run elapsed time"},
      {"combined", [](RunMetrics& m) { m.workers[0].busy_ms = 61; },
       "worker 1 combined busy and queue wait time exceeds run elapsed time"},
      {"combined overflow",
       [&](RunMetrics& m) {
         // Worker 1 still waits 40 ms, so an unsigned sum would wrap from k_max + 40 to 39 and
         // look legal. Raising the elapsed time as well keeps the busy time within its own limit,
         // which lets the combined check be reached.
         m.elapsed_ms = k_max;
         m.workers[0].busy_ms = k_max;
       },
       "worker 1 combined busy and queue wait time exceeds run elapsed time"},
      {"order", [](RunMetrics& m) { std::swap(m.workers[0], m.workers[1]); },
       "worker metrics must be ordered by worker ID"},
      {"executed above discovered", [](RunMetrics& m) { m.discovered = 2; },
       "executed process count 3 exceeds discovered candidate count 2"},
      {"process mismatch", [](RunMetrics& m) { m.workers[0].processes = 1; },
       "worker process count 2 does not match executed process count 3"},
      {"process overflow", [&](RunMetrics& m) { m.workers[0].processes = k_max; }, "worker process count overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = valid();
    c.change(m);
    // Kept to prove that validation leaves the document untouched, on failure too.
    const auto before = m;
    auto result = validate_run_metrics(m);
    EXPECT_EQ(result ? "" : run_metrics_error_display(result.error()), c.message);
    EXPECT_EQ(m, before);
  }
}

}  // namespace
}  // namespace zorbek::core

namespace zorbek::core {
namespace {

TEST(RunMetricsJson, CompactKeysInOrder) {
  RunMetrics m;
  m.run_id = "r-1";
  m.elapsed_ms = 9;
  std::string out;
  json::Writer w(out);
  run_metrics_to_json(w, m);
  EXPECT_EQ(
      out,
      R"({"schema_version":1,"run_id":"r-1","elapsed_ms":9,"stages":[],"workers":[],"discovered":0,"executed":0})");
  m.stages = {{"copy", 3}};
  m.workers = {{2, 4, 1, 7}};
  EXPECT_EQ(json::to_json(m),
            R"({"schema_version":1,"run_id":"r-1","elapsed_ms":9,"stages":[{"name":"copy","elapsed_ms":3}],)"
            R"("workers":[{"worker":2,"busy_ms":4,"queue_wait_ms":1,"processes":7}],"discovered":0,"executed":0})");
  // The mutant stage's worker time follows the counts, only when there is one.
  m.mutant_stage = {{2, 100, 60, 5, 4, 3, 2, 6, 7, 1, 8, 4}};
  // The values appear under the keys in the order they were listed, 100 for elapsed_ms, 60 for
  // test_ms and so on, so swapping two neighbouring members would show here.
  EXPECT_EQ(json::to_json(m),
            R"({"schema_version":1,"run_id":"r-1","elapsed_ms":9,"stages":[{"name":"copy","elapsed_ms":3}],)"
            R"("workers":[{"worker":2,"busy_ms":4,"queue_wait_ms":1,"processes":7}],"discovered":0,"executed":0,)"
            R"("mutant_stage":[{"worker":2,"elapsed_ms":100,"test_ms":60,"process_ms":5,"apply_ms":4,"reset_ms":3,)"
            R"("blocking_wait_ms":2,"disk_check_ms":6,"report_ms":7,"session_ms":1,"loop_wait_ms":8,"idle_ms":4}]})");
}

}  // namespace
}  // namespace zorbek::core
