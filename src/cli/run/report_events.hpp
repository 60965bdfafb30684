#pragma once
// The run shell's own report events: diagnostics built from texts the
// finalization holds, a warning delivered under a deadline that never fails,
// and the last report event delivered with the end of report delivery.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/run/run_context.hpp"
#include "cli/wait/clock.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::run {

// A diagnostic of the run shell: schema version 4, the placeholder sequence
// (the largest 64-bit value), level "warning" or "error".
[[nodiscard]] core::report::Diagnostic shell_warning(std::string_view run_id, std::string_view code,
                                                     std::string_view message);
[[nodiscard]] core::report::Diagnostic shell_error(std::string_view run_id, std::string_view code,
                                                   std::string_view message);

// Delivers one diagnostic (a warning, or the error of a failed
// finalization) outside any effect, raced against `deadline`. True
// when the deadline came first (the delivery is then left to itself and may
// still write); false when the delivery finished, a failure of it dropped.
// The context is shared with the delivery, which may outlive the wait.
[[nodiscard]] boost::asio::awaitable<bool> report_diagnostic_before(std::shared_ptr<RunContext> context,
                                                                    std::shared_ptr<wait::Clock> clock,
                                                                    wait::Instant deadline,
                                                                    core::report::Diagnostic diagnostic);
// Whether a warning was written: `still_writing` when the deadline came
// first (the handler is not the caller's now).
enum class WarningDelivery : std::uint8_t { written, failed, still_writing };
[[nodiscard]] boost::asio::awaitable<WarningDelivery> deliver_warning_before(std::shared_ptr<RunContext> context,
                                                                             std::shared_ptr<wait::Clock> clock,
                                                                             wait::Instant deadline, std::string run_id,
                                                                             std::string code, std::string message);
[[nodiscard]] boost::asio::awaitable<bool> report_warning_diagnostic(std::shared_ptr<RunContext> context,
                                                                     std::shared_ptr<wait::Clock> clock,
                                                                     wait::Instant deadline, std::string run_id,
                                                                     std::string code, std::string message);

struct FinalDelivery {
  std::expected<core::EffectId, core::EffectFailed> delivery;
  std::optional<std::string> close_error;
};

// Delivers the run's last event as the report effect does and then ends
// report delivery (flush and close, or the report task's finish) whatever
// the delivery gave; each result is reported on its own.
[[nodiscard]] boost::asio::awaitable<FinalDelivery> deliver_final_report_event(core::OutputEvent event,
                                                                               core::EffectId id,
                                                                               report::ReportHandler& handler);

}  // namespace zorbek::cli::run
