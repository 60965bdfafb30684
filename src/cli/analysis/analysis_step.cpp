/*
 * Runs the source pass as a blocking job and turns every way the wait can end into one result or
 * one failure. The deadline is worked out first, and nothing is started if it cannot be
 * represented. The job's receiver is then raced against it, the winner is stored as a `PassWait`,
 * and `settle_analysis` gives the verdict. The same deadline arms the timer and judges the
 * recorded finish time.
 */
#include "cli/analysis/analysis_step.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "cli/analysis/analyzer_error.hpp"
#include "cli/log/log.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/select.hpp"

namespace zorbek::cli::analysis {

std::expected<wait::Instant, core::EffectFailed> analyzer_deadline(wait::Instant now, core::Duration timeout) {
  // The sum in whole seconds and nanoseconds, as the deadline is described;
  // only an overflow of it is out of range.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A reading before the epoch counts as zero; cast to unsigned it would wrap to a huge number and
  // make ordinary timeouts look out of range.
  const auto now_secs = static_cast<std::uint64_t>(since_epoch < 0 ? 0 : since_epoch / 1'000'000'000);
  const auto now_nanos = static_cast<std::uint32_t>(since_epoch < 0 ? 0 : since_epoch % 1'000'000'000);
  constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the sum itself could wrap around.
  if (timeout.secs > k_max - now_secs) {
    return std::unexpected(analyzer_timeout_out_of_range(timeout));
  }
  // With both parts below one second the sum stays under 2'000'000'000 and fits 32 bits. For
  // example, 600'000'000 and 500'000'000 carry one second, which overflows only if the seconds
  // already add up to the maximum.
  const bool carry = now_nanos + timeout.nanos >= 1'000'000'000U;
  if (carry && now_secs + timeout.secs == k_max) {
    return std::unexpected(analyzer_timeout_out_of_range(timeout));
  }
  const auto longest_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait::k_longest_wait).count());
  // The clamp comes before the conversion to chrono types, whose signed counts could not hold a
  // huge number of seconds.
  if (timeout.secs >= longest_secs) {
    return wait::deadline_after(now, wait::k_longest_wait);
  }
  return wait::deadline_after(now, std::chrono::seconds(timeout.secs) + std::chrono::nanoseconds(timeout.nanos));
}

AnalysisOutcome settle_analysis(PassWait wait, wait::Instant deadline, core::Duration timeout) {
  if (std::holds_alternative<DeadlinePassed>(wait)) {
    return std::unexpected(analyzer_timeout_expired(timeout));
  }
  if (auto* failure = std::get_if<wait::JobFailure>(&wait)) {
    return std::unexpected(core::effect_failed_other_owned(core::EffectId{}, k_code_task,
                                                           "analysis task ended abnormally: " + failure->message));
  }
  // The other two alternatives have returned above, so this `get` cannot throw.
  auto& outcome = std::get<wait::JobOutcome<AnalysisOutcome>>(wait);
  // A pass that finished exactly at the deadline still counts. This test comes before the result
  // is looked at, so a late failure is reported as a timeout too.
  if (outcome.finished_at > deadline) {
    return std::unexpected(analyzer_timeout_expired(timeout));
  }
  // There are two layers: the outer one tells whether the job ran to its end, the inner one is the
  // pass's own result or failure, handed on unchanged.
  if (!outcome.result) {
    return std::unexpected(core::effect_failed_other_owned(
        core::EffectId{}, k_code_task, "analysis task ended abnormally: " + outcome.result.error().message));
  }
  return std::move(*outcome.result);
}

boost::asio::awaitable<AnalysisOutcome> analyze_sources(const core::RunConfig& config,
                                                        const std::vector<TargetFile>& files,
                                                        entry::RuntimeHandle runtime,
                                                        std::shared_ptr<wait::Clock> clock) {
  log::live_progress_stage("analyzing sources");
  const log::Span span =
      log::debug_span(log::k_analyzer_target, "discover_candidates", log::Span(), {{"files", files.size()}});
  const wait::CancelSignal cancel;
  const core::Duration timeout = config.limits.analyzer_timeout;
  auto deadline = analyzer_deadline(clock->now(), timeout);
  if (!deadline) {
    co_return std::unexpected(std::move(deadline).error());
  }
  AnalysisJob job{config.root, files, config.operators, config.limits.max_candidates, config.profile, {}};
  job.hierarchy_request = build_hierarchy_request(config);
  // The files are analysed side by side on the blocking pool; the pass
  // still yields the one-thread result.
  job.run_elsewhere = [pool = runtime.blocking_executor()](std::function<void()> task) {
    boost::asio::post(pool, std::move(task));
  };
  // The job holds its own handle on the signal: the flag the pass reads
  // lives as long as the pass, however long the step has been gone.
  auto receiver = wait::start_blocking_job_on(
      runtime.blocking_executor(), clock,
      [job = std::move(job), cancel]() -> AnalysisOutcome { return analyze_all_sources(job, cancel.analysis_view()); });
  // The order fixes the indexes read below: 0 is the job, 1 the deadline.
  auto select = wait::ordered_select(wait::on_one_shot(receiver), wait::on_deadline(*clock, *deadline));
  auto raced = co_await std::move(select);
  // Starting from `DeadlinePassed` leaves only the job's side to be filled in.
  PassWait wait = DeadlinePassed{};
  if (raced.index() == 0) {
    auto& reply = std::get<0>(raced);
    // An empty reply means that the sender went away without an answer.
    if (reply) {
      wait = std::move(*reply);
    } else {
      wait = wait::JobFailure{"the blocking pool dropped the analysis task"};
    }
  }
  AnalysisOutcome settled = settle_analysis(std::move(wait), *deadline, timeout);
  // Reached for the timer and for a late pass alike. `analyzer_failure_code` asserts a
  // `RunError::Other`, so the pass's own failures must be of that kind as well.
  if (!settled && analyzer_failure_code(settled.error()) == k_code_timeout) {
    cancel.cancel();
  }
  co_return settled;
}

}  // namespace zorbek::cli::analysis
