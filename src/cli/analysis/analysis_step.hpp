#pragma once
// The plan-time analysis step: every target file analysed by one
// whole-source pass on the blocking pool, bounded by --analyzer-timeout.
//
// The step announces "analyzing sources", starts the pass as a blocking job
// and waits for it against the deadline, the job polled first. The instant
// the pass finished is read on the blocking thread, so a pass that finished
// in time but was seen late is accepted, and one that finished late is
// refused even when it is seen before the timer. On a timeout the step
// cancels the pass and leaves it behind: it stops at its next cancellation
// check and nobody reads its result. The job owns copies of everything it
// touches, so it may outlive the step (the process ends with _Exit without
// waiting for it).

#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/analysis/source_pass.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/clock.hpp"
#include "core/duration.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::analysis {

using AnalysisOutcome = std::expected<SourceAnalysis, core::EffectFailed>;

// `now + timeout` on the monotonic clock: analyzer.timeout "... is outside
// the supported deadline range" when the sum of whole seconds cannot be
// represented; a representable but huge timeout is clamped to the longest
// wait a timer can take.
[[nodiscard]] std::expected<wait::Instant, core::EffectFailed> analyzer_deadline(wait::Instant now,
                                                                                 core::Duration timeout);

// How the wait for the pass ended.
struct DeadlinePassed {};
using PassWait = std::variant<wait::JobOutcome<AnalysisOutcome>, wait::JobFailure, DeadlinePassed>;

// The step's verdict on how the wait ended: the timer first, or a pass that
// finished after the deadline (whatever it returned), is analyzer.timeout
// "expired after {timeout}"; a job that threw or was lost is analyzer.task;
// otherwise the pass's own result.
[[nodiscard]] AnalysisOutcome settle_analysis(PassWait wait, wait::Instant deadline, core::Duration timeout);

// The step. `clock` reads the start, arms the deadline and stamps the end of
// the pass; the program passes the steady clock.
[[nodiscard]] boost::asio::awaitable<AnalysisOutcome> analyze_sources(const core::RunConfig& config,
                                                                      const std::vector<TargetFile>& files,
                                                                      entry::RuntimeHandle runtime,
                                                                      std::shared_ptr<wait::Clock> clock);

}  // namespace zorbek::cli::analysis
