#pragma once
// The run-time analyzer task: one target file per analyze effect of a run.
//
// The task reads the file under the run's root (the root opened on first use
// and kept), hands its bytes to the per-file pass on the blocking pool and
// waits for it, and the pass appends the file's candidates to the run's
// candidate spool. The spool stays open between effects in the run's state
// and is finished by the file marked last or by a truncated file. The run's
// cancel signal is raced against both waits and wins when both are ready;
// with an analyzer timeout set, the deadline it gives from the first file on
// bounds every file's pass, as the analysis step of `plan` bounds its pass.
//
// The state is lent to one task at a time; the writer moves from the slot to
// the pass and back, never shared. A cancelled or failed pass drops its
// writer, which deletes the spool file.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/analysis/spool.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/clock.hpp"
#include "core/operators.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::analysis {

// The analyzer's part of a run's context.
struct AnalyzerRunState {
  std::string root;                                // the run's root directory
  platform::UniqueFd root_fd;                      // the open root, once a read opened it
  std::optional<CandidateSpoolWriter> spool_slot;  // the open spool between effects
  // Where a new spool is created: the run's spool directory once the run
  // has a workspace; without one the spool makes a private directory.
  std::optional<std::string> spool_directory;
  // The project-wide exception hierarchy's request. The run sets it from its
  // configuration (`build_hierarchy_request`, with `root` set to the root
  // read here) so that it discovers what `plan` discovers; left empty with
  // exception_hierarchy enabled, the first file makes one for `root` alone.
  std::optional<ExceptionHierarchyRequest> hierarchy_request;
  // The run's --analyzer-timeout; none leaves the analysis without deadline.
  std::optional<core::Duration> analyzer_timeout;
  // Set when the first file's analysis starts: the end of the whole phase.
  std::optional<wait::Instant> analyzer_deadline;
};

struct SpoolAnalysisOutcome {
  std::vector<plan::PlanDiagnostic> diagnostics;
  std::optional<CandidateSpool> finished;  // when this file finished the spool
  core::EffectId effect_id;
  bool truncated = false;
};

// Analyses the file of one analyze effect. `request.max_candidates` is the
// most records the run's spool may hold.
[[nodiscard]] boost::asio::awaitable<std::expected<SpoolAnalysisOutcome, core::EffectFailed>> run_analyzer_task(
    core::AnalyzeTarget request, AnalyzerRunState& state, core::OperatorSet operators, bool drop_in_excluded_spans,
    wait::CancelSignal cancel, entry::RuntimeHandle runtime, std::shared_ptr<wait::Clock> clock);

}  // namespace zorbek::cli::analysis
