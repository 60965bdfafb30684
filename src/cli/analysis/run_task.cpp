/*
 * Runs the analysis of one target file as a coroutine: it reads the bytes in place, sends them
 * with the spool writer to the blocking pool, and waits for the reply, the run's cancel or the
 * analyzer deadline. What outlives one file (open root, spool writer, deadline, hierarchy request)
 * lives in the run state. The writer leaves its slot only after the read has succeeded and comes
 * back only from a successful pass that kept the spool open.
 */
#include "cli/analysis/run_task.hpp"

#include <utility>

#include "cli/analysis/analysis_step.hpp"
#include "cli/analysis/analyzer_error.hpp"
#include "cli/log/log.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::analysis {
namespace {

using PassResult = std::expected<SpoolFileResult, core::EffectFailed>;

// The root reader: opens the root on first use and keeps it; a failed open
// leaves it unopened, so the next file tries again.
std::expected<std::string, core::EffectFailed> read_under_root(AnalyzerRunState& state, std::string_view path,
                                                               core::EffectId id) {
  if (!state.root_fd.valid()) {
    auto opened = platform::open_directory(state.root);
    if (!opened) {
      return std::unexpected(source_read_failure(id, {SourceReadError::Kind::failed, opened.error().message}));
    }
    state.root_fd = std::move(*opened);
  }
  return read_target_file(state.root_fd.get(), path, id);
}

}  // namespace

// `state` is held by reference across the wait, so it must outlive the coroutine, and its slot
// stays empty meanwhile.
boost::asio::awaitable<std::expected<SpoolAnalysisOutcome, core::EffectFailed>> run_analyzer_task(
    core::AnalyzeTarget request, AnalyzerRunState& state, core::OperatorSet operators, bool drop_in_excluded_spans,
    wait::CancelSignal cancel, entry::RuntimeHandle runtime, std::shared_ptr<wait::Clock> clock) {
  const core::EffectId id = request.id;
  const log::Span span = log::debug_span(log::k_analyzer_target, "analyze_file", log::Span(),
                                         {{"effect_id", id.value}, {"path", std::string_view(request.target.path)}});
  // The slot is empty for the first file, and also after a pass that finished the spool or lost
  // its writer.
  if (!state.spool_slot) {
    auto created = candidate_spool_create(request.max_candidates, state.spool_directory);
    if (!created) {
      co_return std::unexpected(
          core::effect_failed_other_owned(id, k_code_store, candidate_spool_error_text(created.error())));
    }
    state.spool_slot.emplace(std::move(*created));
  }
  // Set once, before the read, so that reading counts and later files share what is left: with a
  // 60s timeout, a first file that takes 50s leaves 10s for the rest. The failure is built without
  // an effect id, so it is filled in here.
  if (state.analyzer_timeout && !state.analyzer_deadline) {
    auto deadline = analyzer_deadline(clock->now(), *state.analyzer_timeout);
    if (!deadline) {
      core::EffectFailed failure = std::move(deadline).error();
      failure.id = id;
      co_return std::unexpected(std::move(failure));
    }
    state.analyzer_deadline = *deadline;
  }
  // The read completes in place; a cancellation already signalled wins.
  if (cancel.is_cancelled()) {
    // Returning here, or on a failed read below, leaves the writer in its slot, so the spool stays
    // open.
    co_return std::unexpected(analyzer_cancelled(id));
  }
  auto bytes = read_under_root(state, request.target.path, id);
  if (!bytes) {
    co_return std::unexpected(std::move(bytes).error());
  }
  ZORBEK_ASSERT(state.spool_slot.has_value());
  CandidateSpoolWriter writer = std::move(*state.spool_slot);
  // Moving out of an optional leaves it engaged with a moved-from writer; the reset makes it truly
  // empty, so no later call picks that up.
  state.spool_slot.reset();
  // Counted before the writer moves into the job. With a limit of 100 and 30 records written the
  // pass may add 70; at or past the limit it gets 0 instead of an unsigned wrap.
  const std::uint64_t used = writer.record_count();
  // Kept in the state so that later files copy the same request and share its cached summary.
  if (!state.hierarchy_request && core::operator_set_contains(operators, core::MutationOperator::exception_hierarchy)) {
    state.hierarchy_request = new_hierarchy_request(state.root);
  }
  SpoolFileJob job{
      .file = TargetFile{request.target.path, request.target.line_ranges, request.target.symbols},
      .effect_id = id,
      .last = request.last,
      .bytes = std::move(*bytes),
      .writer = std::move(writer),
      .operators = std::move(operators),
      .max_candidates = used < request.max_candidates ? request.max_candidates - used : 0,
      .drop_in_excluded_spans = drop_in_excluded_spans,
      .hierarchy_request = state.hierarchy_request,
  };
  // The pass reads a signal of its own, which the run's cancel sets and an
  // expired analyzer deadline sets without cancelling the run.
  const wait::CancelSignal pass_cancel;
  const wait::Subscription forward_cancel = cancel.subscribe([pass_cancel] { pass_cancel.cancel(); });
  // The lambda owns the job, the signal and the span and refers to neither this frame nor `state`,
  // because an abandoned pass can still be running after the coroutine has returned.
  auto receiver = wait::start_blocking_job_on(
      runtime.blocking_executor(), clock, [job = std::move(job), pass_cancel, span]() mutable -> PassResult {
        log::debug(log::k_analyzer_target, span, "analyzing file");
        return analyze_sources_to_spool(std::move(job), pass_cancel.analysis_view());
      });
  // Without a timeout the deadline branch waits for the longest wait there is.
  const wait::Instant deadline =
      state.analyzer_deadline.value_or(wait::deadline_after(clock->now(), wait::k_longest_wait));
  // The order of the branches fixes the indexes tested below: 0 cancel, 1 reply, 2 deadline.
  auto select =
      wait::ordered_select(wait::on_cancel(cancel), wait::on_one_shot(receiver), wait::on_deadline(*clock, deadline));
  auto raced = co_await std::move(select);
  if (raced.index() == 0) {
    // The pass is left behind; its writer dies with its result.
    co_return std::unexpected(analyzer_cancelled(id));
  }
  // A reply can win the race although its pass ended too late, so its finishing time decides: with
  // the deadline at 60s, a pass that ended at 61s is a timeout and one that ended at exactly 60s
  // counts.
  if (raced.index() == 2 ||
      (state.analyzer_deadline && std::get<1>(raced) && std::get<1>(raced)->finished_at > *state.analyzer_deadline)) {
    // The pass is told to stop and left behind, as the plan step leaves its own.
    pass_cancel.cancel();
    // The message names the whole configured timeout, not the part this file had left.
    core::EffectFailed expired = analyzer_timeout_expired(*state.analyzer_timeout);
    expired.id = id;
    co_return std::unexpected(std::move(expired));
  }
  auto& reply = std::get<1>(raced);
  // Failure is unwrapped in three layers: no reply at all, a job that ended abnormally, and the
  // pass's own failure, which keeps its code and message.
  if (!reply) {
    co_return std::unexpected(
        core::effect_failed_other(id, k_code_task, "the blocking pool dropped the analysis task"));
  }
  if (!reply->result) {
    co_return std::unexpected(core::effect_failed_other_owned(
        id, k_code_task, "analysis task ended abnormally: " + reply->result.error().message));
  }
  PassResult& pass = *reply->result;
  if (!pass) {
    co_return std::unexpected(std::move(pass).error());
  }
  // A pass that finished the spool returns no writer, so the slot stays empty and the spool
  // travels in the outcome instead.
  if (pass->writer) {
    state.spool_slot.emplace(std::move(*pass->writer));
  }
  co_return SpoolAnalysisOutcome{std::move(pass->diagnostics), std::move(pass->finished), id, pass->truncated};
}

}  // namespace zorbek::cli::analysis
