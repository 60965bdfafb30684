#pragma once
// The metrics file of a finished run: built from the run's metrics state,
// validated, and written whole. The document goes to a temporary file in the
// destination's directory, is forced to disk and then renamed over the
// destination, so a reader never sees a half-written file. Only a regular
// file is ever replaced: whatever else holds the name (a device, FIFO,
// socket, directory or symbolic link) keeps it. Every failure becomes a
// pending diagnostic; nothing here fails the run.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cli/run/run_metrics.hpp"
#include "core/metrics.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::run {

// Where the file goes: the file name, the full path (for messages) and the
// open parent directory, shared by whoever holds the destination. Checking
// that the destination may be written and replaces no input of the run is
// the run preparation's business.
struct MetricsDestination {
  std::string file_name;
  std::string path;
  std::shared_ptr<const platform::UniqueFd> directory;
};

// A run given `--metrics` whose destination was never checked: it failed or
// stopped before the check, so nothing may be written, and the run says so.
struct MetricsUnchecked {
  bool operator==(const MetricsUnchecked&) const = default;
};

// Why an existing entry of type `mode` may not be replaced by the metrics
// file ("destination is a FIFO, not a regular file"); nothing for a regular
// file. The destination check and the write both apply it.
[[nodiscard]] std::optional<std::string> metrics_replacement_refusal(mode_t mode);

// Validates `metrics`, writes it with a trailing newline to
// ".zorbek-metrics-<uuid>.tmp" beside the destination, syncs it and puts it
// at the destination's name: a missing name is taken without replacing
// anything that appears meanwhile, a regular file is replaced, anything else
// is refused (Persist) and stays. The temporary file does not outlive a
// failure.
[[nodiscard]] std::expected<void, MetricsError> write_metrics_atomically(platform::Sys& sys,
                                                                         const MetricsDestination& destination,
                                                                         const core::RunMetrics& metrics);

// The last metrics step of a run. With a failure text nothing is written and
// "metrics.incomplete" says why; otherwise the document is built (an
// outstanding worker or an invalid document is "metrics.state") and written
// (a failure is "metrics.write"). Diagnostics are appended in order.
void finish_run_metrics(platform::Sys& sys, const MetricsDestination& destination, const RunMetricsState& state,
                        const std::optional<std::string>& failure, std::uint64_t discovered, std::uint64_t executed,
                        PendingDiagnostics& diagnostics, wait::Instant now);

// "metrics.incomplete": "metrics output was not written because the run
// failed: " and the failure text; without one (a run that did not fail, its
// final cleanup left running) "metrics output was not written because the
// run's final cleanup was still running when its shutdown budget ended".
// The metrics state, when given, is dropped.
void metrics_incomplete_diagnostic(MetricsSlot state, const std::optional<std::string>& failure,
                                   PendingDiagnostics& diagnostics);

// "metrics.incomplete" for a run whose destination was never checked: with
// a failure text as above, otherwise (the run stopped, or its own report
// already names its failure) "metrics output was not written because the
// run ended before its metrics destination was checked".
void metrics_unchecked_diagnostic(const std::optional<std::string>& failure, PendingDiagnostics& diagnostics);

// A run that fails before its report exists has no report to carry the
// notice: given a metrics destination, it prints this line after its
// failure, "metrics.incomplete: " and the diagnostic's text. Nothing without
// a destination.
[[nodiscard]] std::optional<std::string> metrics_missing_line(const std::optional<std::string>& destination,
                                                              const std::string& failure);

}  // namespace zorbek::cli::run
