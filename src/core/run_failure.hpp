#pragma once
// A failure of the run's shell, typed where it is born: the dotted code a
// warning or a report finding carries, the message, and what kind of failure
// it is. Control flow reads the kind, never the text. The run's failure
// line is the failures met, in order, each as `run_failure_text`, joined by
// "; ".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::core {

// The codes of a root's cleanup that did not finish: left for the janitor
// (deferred), or failed.
inline constexpr std::string_view k_cleanup_failed = "workspace.cleanup.failed";
inline constexpr std::string_view k_cleanup_deferred = "workspace.cleanup.deferred";

enum class RunFailureKind : std::uint8_t {
  // The run fails with it.
  Failed,
  // A cleanup or a measurement that could not finish: left for the janitor,
  // a warning of a stopped run that still owes its whole report.
  Deferred,
  // Work outlived the shutdown grace and may still be running: nothing more
  // is waited for, and what it may share is not touched.
  GraceExpired,
};

struct RunFailure {
  // Dotted ("workspace.cleanup.deferred"); empty when the message stands
  // alone (its line carries no code).
  std::string code;
  std::string message;
  RunFailureKind kind = RunFailureKind::Failed;
  friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

// The failures met, in the order met.
using RunFailures = std::vector<RunFailure>;

// "code: message", or the message alone when there is no code.
[[nodiscard]] std::string run_failure_text(const RunFailure& failure);

// Each failure's text, joined by "; "; empty for none.
[[nodiscard]] std::string run_failures_text(const RunFailures& failures);

// True when one of `failures` is of `kind`.
[[nodiscard]] bool has_failure_kind(const RunFailures& failures, RunFailureKind kind) noexcept;

// The code a failure carries as a warning or a finding, `fallback` when it
// has none of its own.
[[nodiscard]] std::string_view run_failure_code_or(const RunFailure& failure, std::string_view fallback) noexcept;

// `failures` with `more` after them.
void append_run_failures(RunFailures& failures, RunFailures more);

}  // namespace zorbek::core
