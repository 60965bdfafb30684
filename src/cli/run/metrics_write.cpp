/*
 * Runs the final metrics step as a job on the blocking executor and waits for it until the
 * budget's deadline at most. The job owns its input and appends to its own diagnostics list; the
 * caller gets that list if the job finishes its work in time, and otherwise a copy taken
 * beforehand.
 */
#include "cli/run/metrics_write.hpp"

#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"

namespace zorbek::cli::run {

boost::asio::awaitable<MetricsWriteOutcome> write_metrics_file(boost::asio::any_io_executor blocking,
                                                               std::shared_ptr<wait::Clock> clock,
                                                               MetricsWriteInput input, ShutdownBudget budget,
                                                               platform::Sys& sys) {
  PendingDiagnostics kept = input.diagnostics;
  const wait::Instant deadline = budget.deadline;
  if (clock->now() >= deadline) {
    co_return MetricsWriteOutcome{std::move(kept), format_shutdown_grace_expired(budget.cause, 0, 0)};
  }
  auto job = wait::start_blocking_job_on(
      blocking, clock,
      [input = std::move(input), clock, deadline, &sys]() mutable -> std::optional<PendingDiagnostics> {
        // Time may have passed before the job got its turn, so the deadline is checked again
        // before any file work.
        const wait::Instant now = clock->now();
        if (now >= deadline) {
          return std::nullopt;
        }
        finish_run_metrics(sys, input.destination, input.state, input.failure, input.discovered, input.executed,
                           input.diagnostics, now);
        return std::move(input.diagnostics);
      });
  auto wait = wait::await_before_deadline(wait::on_one_shot(job), *clock, deadline);
  auto reply = co_await std::move(wait);
  // No reply means the deadline came first: the job may still be running, hence the 1, and its
  // list is out of reach.
  if (!reply) {
    co_return MetricsWriteOutcome{std::move(kept), format_shutdown_grace_expired(budget.cause, 0, 1)};
  }
  if (!*reply || !(*reply)->result) {
    const std::string why = *reply ? (*reply)->result.error().message : std::string("the job did not run");
    kept.push_back(PendingDiagnostic{"metrics.write", "blocking I/O task failed: " + why});
    co_return MetricsWriteOutcome{std::move(kept), std::nullopt};
  }
  std::optional<PendingDiagnostics>& written = *(*reply)->result;
  // The job itself found the deadline passed and has ended, so both counts are 0.
  if (!written) {
    co_return MetricsWriteOutcome{std::move(kept), format_shutdown_grace_expired(budget.cause, 0, 0)};
  }
  co_return MetricsWriteOutcome{std::move(*written), std::nullopt};
}

}  // namespace zorbek::cli::run
