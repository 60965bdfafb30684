/*
 * Writes diagnostics and the last event straight to the run's report handler. A delivery with a
 * deadline runs as a job of its own that shares ownership of the context, while the caller waits
 * for the job or the deadline. The deadline ends the wait but not the job, so after a timeout the
 * handler may still be in use. The final delivery has no deadline and also finishes the handler.
 */
#include "cli/run/report_events.hpp"

#include <boost/asio/this_coro.hpp>

#include "cli/report/baseline_output.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;

// The coroutine frame owns a share of the context, which keeps the handler alive even after the
// waiter has gone. The delivery's error is reduced to false.
asio::awaitable<bool> deliver_warning(std::shared_ptr<RunContext> context, core::report::Diagnostic warning) {
  auto delivery =
      report::deliver_report_event(context->report, core::OutputEvent(std::move(warning)), report::k_no_effect_id);
  auto delivered = co_await std::move(delivery);
  co_return delivered.has_value();
}

}  // namespace

core::report::Diagnostic shell_warning(std::string_view run_id, std::string_view code, std::string_view message) {
  return report::diagnostic_event_new(run_id, report::k_no_effect, "warning", code, message);
}

core::report::Diagnostic shell_error(std::string_view run_id, std::string_view code, std::string_view message) {
  return report::diagnostic_event_new(run_id, report::k_no_effect, "error", code, message);
}

// The texts are taken by value because the body runs only once awaited, when views of the caller's
// strings could dangle. True means the deadline came first, not that the warning was written.
asio::awaitable<bool> report_warning_diagnostic(std::shared_ptr<RunContext> context, std::shared_ptr<wait::Clock> clock,
                                                wait::Instant deadline, std::string run_id, std::string code,
                                                std::string message) {
  auto delivery =
      report_diagnostic_before(std::move(context), std::move(clock), deadline, shell_warning(run_id, code, message));
  co_return co_await std::move(delivery);
}

asio::awaitable<WarningDelivery> deliver_warning_before(std::shared_ptr<RunContext> context,
                                                        std::shared_ptr<wait::Clock> clock, wait::Instant deadline,
                                                        std::string run_id, std::string code, std::string message) {
  auto executor = co_await asio::this_coro::executor;
  auto job =
      wait::start_task_job(executor, clock, deliver_warning(std::move(context), shell_warning(run_id, code, message)));
  auto wait = wait::await_before_deadline(wait::on_one_shot(job), *clock, deadline);
  auto finished = co_await std::move(wait);
  if (!finished) {
    co_return WarningDelivery::still_writing;
  }
  // Three layers must hold: the wait yields a finished job, the job has a result, and that result
  // is true.
  const bool written = *finished && (*finished)->result && *(*finished)->result;
  co_return written ? WarningDelivery::written : WarningDelivery::failed;
}

asio::awaitable<bool> report_diagnostic_before(std::shared_ptr<RunContext> context, std::shared_ptr<wait::Clock> clock,
                                               wait::Instant deadline, core::report::Diagnostic diagnostic) {
  auto executor = co_await asio::this_coro::executor;
  auto job = wait::start_task_job(executor, clock, deliver_warning(std::move(context), std::move(diagnostic)));
  auto wait = wait::await_before_deadline(wait::on_one_shot(job), *clock, deadline);
  auto finished = co_await std::move(wait);
  // A delivery that fails in time gives false just as a successful one does;
  // `deliver_warning_before` tells them apart.
  co_return !finished.has_value();
}

asio::awaitable<FinalDelivery> deliver_final_report_event(core::OutputEvent event, core::EffectId id,
                                                          report::ReportHandler& handler) {
  auto delivery = report::deliver_report_event(handler, std::move(event), id);
  // Named results only: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto delivered = co_await std::move(delivery);
  // The delivery's result is stored first, so a failed finish only adds `close_error` and a failed
  // delivery does not skip the finish.
  FinalDelivery out{std::move(delivered), std::nullopt};
  auto finishing = report::finish_report_delivery(handler);
  auto finished = co_await std::move(finishing);
  if (!finished) {
    out.close_error = std::move(finished.error());
  }
  co_return out;
}

}  // namespace zorbek::cli::run
